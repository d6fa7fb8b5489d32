// Programs of known call shapes, each timed by its own clock: deep recursion
// of tiny functions, a wide fan-out of tiny leaves, and one heavy leaf. The
// plain build's clock is the truth a compensated profile of the instrumented
// build is held against (scripts/bench/programs.sh). Then fan-outs of leaves
// of growing work (work_N: N dependent steps a leaf), which show how much of
// the program's own work between two timestamps the probes hide: while a
// leaf's work is shorter than what the counter read costs back to back, the
// instrumented build takes the same time whatever the leaf does. Prints one
// line per shape: its name, the seconds its calls took in all, and how many
// pairs of events (entry and exit, start and end) those calls recorded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// `steps` dependent multiply-adds: a chain the processor cannot shorten.
[[gnu::noinline]] int work_leaf(int x, int steps) {
  for (int i = 0; i < steps; ++i) {
    x = x * 3 + 1;
    asm volatile("" : "+r"(x));  // one step a round: not folded into a closed form
  }
  return x;
}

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

// A fan-out of calls out of instrumented code to the C library: start and
// end probes around each call rather than entry and exit probes.
const char* volatile g_text = "x";

[[gnu::noinline]] int shape_call_outs() {
  int sum = 0;
  for (int i = 0; i < 10000; ++i) sum += static_cast<int>(std::strlen(g_text));
  return sum;
}

volatile int g_work_steps = 0;

[[gnu::noinline]] int shape_work() {
  const int steps = g_work_steps;
  int sum = 0;
  for (int i = 0; i < 1000; ++i) sum += work_leaf(i, steps);
  return sum;
}

namespace {

struct Shape {
  const char* name;
  int (*run)();
  int calls;
  long long pairs;  // pairs of events one run records: entries and exits, starts and ends
  int work_steps;
};

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::atoi(argv[1]) : 1;
  if (scale <= 0) {
    std::fprintf(stderr, "call_shapes: error: scale '%s': expected a positive count\n", argv[1]);
    return 2;
  }
  const Shape shapes[] = {
      {"recursion", shape_recursion, 200 * scale, 1 + 10 * 1001, 0},
      {"fan_out", shape_fan_out, 200 * scale, 1 + 10000, 0},
      {"heavy_leaf", shape_heavy_leaf, 10 * scale, 2, 0},
      {"call_outs", shape_call_outs, 200 * scale, 1 + 10000, 0},
      {"work_0", shape_work, 200 * scale, 1 + 1000, 0},
      {"work_4", shape_work, 200 * scale, 1 + 1000, 4},
      {"work_8", shape_work, 200 * scale, 1 + 1000, 8},
      {"work_16", shape_work, 200 * scale, 1 + 1000, 16},
      {"work_32", shape_work, 200 * scale, 1 + 1000, 32},
      {"work_64", shape_work, 200 * scale, 1 + 1000, 64},
      {"work_128", shape_work, 200 * scale, 1 + 1000, 128},
  };
  int sum = 0;
  for (const Shape& shape : shapes) {
    g_work_steps = shape.work_steps;
    double seconds = 0;
    for (int call = 0; call < shape.calls; ++call) {
      const double start = now_seconds();
      sum += shape.run();
      seconds += now_seconds() - start;
    }
    std::printf("%s %.9f %lld\n", shape.name, seconds, shape.pairs * shape.calls);
  }
  return sum == 42 ? 1 : 0;  // the sums are used, and never 42
}
