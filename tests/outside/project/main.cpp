// A small program from outside the profiler's tree: two libraries, virtual
// calls, a thread and an exception caught in the caller.
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "shapes.h"
#include "tasks.h"

int main() {
  std::vector<std::unique_ptr<Shape>> shapes;
  for (int i = 0; i < 4; ++i) shapes.push_back(make_shape(i % 2, i + 1));
  std::printf("area %.1f\n", total_area(shapes));
  std::printf("thread sum %ld\n", sum_on_a_thread(100));
  try {
    std::printf("quotient %ld\n", checked_divide(7, 0));
  } catch (const std::invalid_argument& error) {
    std::printf("caught %s\n", error.what());
  }
  return 0;
}
