// What a C++ compiler writes for exceptions and templates: landing pads that
// catch, cleanup pads that resume the unwinding, a rethrow, an exception
// thrown across a thread's own frames, a virtual call and a tail call through
// a template.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Volatile, so the writes in the destructor and the handler cannot be dropped as unused. Both
// threads write it without a lock: main has finished its own calls before the thread starts, and
// then joins it.
volatile int side_effect = 0;

struct Counted {
  ~Counted() { side_effect = side_effect + 1; }
};

[[gnu::noinline]] int risky(int i) {
  // Its destructor runs on the return and on the throw, which is what calls for a cleanup pad
  // here.
  Counted guard;
  if (i % 3 == 0) throw std::runtime_error("risky " + std::to_string(i));
  return i;
}

[[gnu::noinline]] int rethrowing(int i) {
  try {
    return risky(i);
  } catch (const std::runtime_error&) {
    side_effect = side_effect + 1;
    // Passes on the same exception object, so caught_in still sees a text that starts with 'r'.
    throw;
  }
}

struct Shape {
  virtual ~Shape() = default;
  virtual int area() const = 0;
};
struct Square final : Shape {
  explicit Square(int side) : side(side) {}
  int area() const override { return side * side; }
  int side;
};
struct Strip final : Shape {
  explicit Strip(int length) : length(length) {}
  int area() const override {
    if (length < 0) throw std::invalid_argument("negative strip");
    return length;
  }
  int length;
};

template <typename T>
[[gnu::noinline]] T sum_areas(const std::vector<std::unique_ptr<Shape>>& shapes) {
  T total{};
  for (const auto& shape : shapes) total += static_cast<T>(shape->area());
  return total;
}

template <typename T>
[[gnu::noinline]] T forward(const std::vector<std::unique_ptr<Shape>>& shapes) {
  return sum_areas<T>(shapes);
}

// The range leaves out its end. Every third number throws: 0 to 300 gives 100 (0, 3, up to 297),
// and 300 to 600 another 100.
int caught_in(int from, int to) {
  int caught = 0;
  for (int i = from; i < to; ++i) {
    try {
      rethrowing(i);
    } catch (const std::exception& error) {
      caught += error.what()[0] == 'r';
    }
  }
  return caught;
}

}  // namespace

int main() {
  std::vector<std::unique_ptr<Shape>> shapes;
  for (int i = 1; i <= 5; ++i) shapes.push_back(std::make_unique<Square>(i));
  shapes.push_back(std::make_unique<Strip>(7));
  // The squares give 1 + 4 + 9 + 16 + 25 and the strip 7: 62.
  long area = forward<long>(shapes);
  // The negative strip goes last, so the second sum throws only after six shapes have been added.
  shapes.push_back(std::make_unique<Strip>(-1));
  bool refused = false;
  try {
    forward<int>(shapes);
  } catch (const std::invalid_argument&) {
    refused = true;
  }

  int caught = caught_in(0, 300);
  int on_thread = 0;
  std::thread thread([&on_thread] { on_thread = caught_in(300, 600); });
  thread.join();
  std::printf("area %ld refused %d caught %d on thread %d\n", area, refused ? 1 : 0, caught, on_thread);
  return 0;
}
