// The probe benchmark on Google Benchmark: ns per event of each probe and
// floor, one thread and four.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_cases.h"

namespace {

constexpr std::uintptr_t kBatch = 1000;

void probe_benchmark(benchmark::State& state, const bench::Case* c) {
  const unsigned thread = static_cast<unsigned>(state.thread_index());
  for (auto _ : state) bench::run(*c, thread, kBatch);
  // Seconds per event per thread; shown as e.g. "14.2n".
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert |
                                                       benchmark::Counter::kAvgThreads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = bench::recording_mode();
  for (const auto& c : bench::cases()) {
    const bool floor = std::string(c.name).rfind("floor_", 0) == 0;
    const std::string name = floor ? c.name : std::string(c.name) + "/recording_" + mode;
    benchmark::RegisterBenchmark(name.c_str(), probe_benchmark, &c)->UseRealTime()->Threads(1)->Threads(4)
        ->MinTime(0.2);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
