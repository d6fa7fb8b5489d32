// The probe benchmark without Google Benchmark (which Debian ships for 64-bit
// only): each case runs a fixed number of calls per thread after a warm-up,
// best of five, wall-clock time, on 1, 4 and 8 threads. Prints
// "name threads ns_per_event slowest": the best run and, for its spread, the
// slowest.
//
//   probe_bench_plain [CALLS_PER_THREAD [PART_OF_NAME [THREADS]]]
//   probe_bench_plain --once NAME CALLS
//
// --once makes CALLS calls of the one case NAME on the main thread and
// nothing else, for counting instructions under callgrind: the difference
// between two counts is what the calls alone cost.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_cases.h"

namespace {

double now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Spread {
  double best = 1e300, slowest = 0;
};

Spread measure(const bench::Case& c, unsigned threads, std::uintptr_t count) {
  Spread spread;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> workers;
    const double start = now_ns();
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back([&, t] { bench::run(c, t, count); });
    for (auto& worker : workers) worker.join();
    const double ns = (now_ns() - start) / static_cast<double>(count);
    spread.best = std::min(spread.best, ns);
    spread.slowest = std::max(spread.slowest, ns);
  }
  return spread;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") {
    for (const auto& c : bench::cases()) {
      if (c.name == std::string(argv[2])) {
        bench::run(c, 0, std::strtoul(argv[3], nullptr, 10));
        return 0;
      }
    }
    std::fprintf(stderr, "probe_bench_plain: error: case '%s': no such case\n", argv[2]);
    return 2;
  }
  const std::uintptr_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2'000'000;
  const std::string only = argc > 2 ? argv[2] : "";  // a part of the case names to run
  // One thread count alone (1, 4 or 8 otherwise), so that a trace holds one
  // count's chunks and says who made them.
  const unsigned only_threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
  const std::string mode = bench::recording_mode();
  for (const auto& c : bench::cases()) bench::run(c, 0, count / 10);  // warm up, first chunks
  for (const auto& c : bench::cases()) {
    if (std::string(c.name).find(only) == std::string::npos) continue;
    const bool floor = std::string(c.name).rfind("floor_", 0) == 0;
    const std::string name = floor ? c.name : std::string(c.name) + "/recording_" + mode;
    // The handler-block probe walks the stack on every call (microseconds):
    // a hundredth of the calls measures it as well.
    const std::uintptr_t calls = name.rfind("Enter_CatchOrFinally", 0) == 0 ? std::max<std::uintptr_t>(count / 100, 1) : count;
    for (unsigned threads : {1u, 4u, 8u}) {
      if (only_threads != 0 && threads != only_threads) continue;
      const Spread spread = measure(c, threads, calls);
      std::printf("%s %u %.2f %.2f\n", name.c_str(), threads, spread.best, spread.slowest);
    }
  }
  return 0;
}
