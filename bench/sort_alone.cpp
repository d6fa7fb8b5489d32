// Worker 1's workload alone on one thread, each repetition timed: what the
// probes add to its code with no other worker beside it, no program start
// and no report lines. Prints the median and the fastest repetition.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "workers/workloads.h"

namespace {

double now_seconds() {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  if (rounds <= 0) {
    std::fprintf(stderr, "sort_alone: error: rounds '%s': expected a positive count\n", argv[1]);
    return 2;
  }
  std::vector<double> seconds;
  seconds.reserve(static_cast<std::size_t>(rounds));
  long long sum = 0;
  const double run_start = now_seconds();
  for (int round = 0; round < rounds; ++round) {
    const double start = now_seconds();
    sum += workers::sort_workload();
    seconds.push_back(now_seconds() - start);
  }
  const double mean = (now_seconds() - run_start) / rounds;
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f %.6f %lld %.6f\n", seconds[seconds.size() / 2], seconds.front(), sum, mean);
  return 0;
}
