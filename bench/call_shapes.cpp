// Programs of known call shapes, each timed by its own clock: deep recursion
// of tiny functions, a wide fan-out of tiny leaves, and one heavy leaf. The
// plain build's clock is the truth a compensated profile of the instrumented
// build is held against (scripts/run-benchmarks.sh). Prints one line per
// shape: its name and the seconds its calls took in all.
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double now_seconds() {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

}  // namespace

// Of external linkage, so that each keeps its own name in the profile;
// `volatile` sinks keep each body from being folded into its caller's.
volatile int g_sink = 0;
volatile int g_depth_seen = 0;

[[gnu::noinline]] int descend(int depth) {
  if (depth == 0) return g_sink;
  const int below = descend(depth - 1);
  g_depth_seen = below;  // a store after the call: no loop can stand for the recursion
  return below + 1;
}

[[gnu::noinline]] int tiny_leaf(int x) { return x * 3 + g_sink; }

[[gnu::noinline]] double heavy_leaf(int steps) {
  double x = 1.0;
  for (int i = 0; i < steps; ++i) x = x * 0.999999 + 1e-7;
  return x;
}

[[gnu::noinline]] int shape_recursion() {
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += descend(1000);
  return sum;
}

[[gnu::noinline]] int shape_fan_out() {
  int sum = 0;
  for (int i = 0; i < 10000; ++i) sum += tiny_leaf(i);
  return sum;
}

[[gnu::noinline]] int shape_heavy_leaf() { return static_cast<int>(heavy_leaf(2'000'000)); }

namespace {

struct Shape {
  const char* name;
  int (*run)();
  int calls;
};

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 1;
  if (scale <= 0) {
    std::fprintf(stderr, "call_shapes: error: scale '%s': expected a positive count\n", argv[1]);
    return 2;
  }
  const Shape shapes[] = {
      {"recursion", shape_recursion, 200 * scale},
      {"fan_out", shape_fan_out, 200 * scale},
      {"heavy_leaf", shape_heavy_leaf, 10 * scale},
  };
  int sum = 0;
  for (const Shape& shape : shapes) {
    double seconds = 0;
    for (int call = 0; call < shape.calls; ++call) {
      const double start = now_seconds();
      sum += shape.run();
      seconds += now_seconds() - start;
    }
    std::printf("%s %.9f\n", shape.name, seconds);
  }
  return sum == 42 ? 1 : 0;  // the sums are used, and never 42
}
