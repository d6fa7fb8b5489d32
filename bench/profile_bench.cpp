// Throughput of turning probe events into a profile, against the goal of 50
// million events per second per core. The synthetic stream has worker 2's
// shape: per round, a function that brackets a million write and flush
// calls, some of which call back into the program. With OMBREL_BENCH_TRACE
// set to a recorded trace, also reader and builder together on it, each of
// the two alone, to show which half the time goes to, and the scan a
// parallel read makes first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "call_tree.h"
#include "parallel_read.h"
#include "trace/reader.h"
#include "trace_input.h"

namespace {

using namespace ombrel::profile;

std::vector<Event> worker_two_shape(size_t rounds) {
  const uint64_t thread = 0x1000, work = 0x1100, overflow = 0x1200, write = 0x7000, flush = 0x7100;
  std::vector<Event> events;
  uint64_t t = 0;
  events.push_back({ombrel::probes::Kind::Enter, thread, 0, t++});
  for (size_t r = 0; r < rounds; ++r) {
    events.push_back({ombrel::probes::Kind::Enter, work, 0, t += 3});
    for (int i = 0; i < 1000; ++i) {
      events.push_back({ombrel::probes::Kind::Start, work, write, t += 5});
      if (i % 64 == 0) {
        events.push_back({ombrel::probes::Kind::Enter, overflow, 0, t += 7});
        events.push_back({ombrel::probes::Kind::Exit, overflow, 0, t += 11});
      }
      events.push_back({ombrel::probes::Kind::End, work, 0, t += 13});
      events.push_back({ombrel::probes::Kind::Start, work, flush, t += 2});
      events.push_back({ombrel::probes::Kind::End, work, 0, t += 17});
    }
    events.push_back({ombrel::probes::Kind::Exit, work, 0, t += 3});
  }
  events.push_back({ombrel::probes::Kind::Exit, thread, 0, t++});
  return events;
}

void BM_BuildProfile(benchmark::State& state) {
  const auto events = worker_two_shape(200);
  for (auto _ : state) {
    ProfileBuilder builder({}, nullptr);
    for (size_t at = 0; at < events.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, events.size() - at);
      builder.add({1, false}, std::span<const Event>(events.data() + at, n));
    }
    benchmark::DoNotOptimize(builder.finish());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
  state.SetLabel("items = events");
}
BENCHMARK(BM_BuildProfile)->Unit(benchmark::kMillisecond);

void BM_ReadAndBuildRecordedTrace(benchmark::State& state) {
  const char* path = std::getenv("OMBREL_BENCH_TRACE");
  if (!path) {
    state.SkipWithError("set OMBREL_BENCH_TRACE to a recorded trace");
    return;
  }
  uint64_t events = 0;
  for (auto _ : state) {
    auto input = TraceInput::open(path);
    ProfileBuilder builder({}, nullptr);
    input->read(builder);
    const Profile profile = builder.finish();
    events += profile.total_events;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_ReadAndBuildRecordedTrace)->Unit(benchmark::kMillisecond);

// The same on four threads: three decode segments of chunks and build each
// into a part of its thread's profile; the caller's joins them in order. No
// decoded event crosses cores (BM_EventHandover is what that would cost).
void BM_ReadAndBuildRecordedTraceOnFourThreads(benchmark::State& state) {
  const char* path = std::getenv("OMBREL_BENCH_TRACE");
  if (!path) {
    state.SkipWithError("set OMBREL_BENCH_TRACE to a recorded trace");
    return;
  }
  uint64_t events = 0;
  for (auto _ : state) {
    auto input = TraceInput::open(path);
    ProfileBuilder builder({}, nullptr);
    input->read(builder, 4);
    events += builder.finish().total_events;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_ReadAndBuildRecordedTraceOnFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the parallel reader's handover costs alone: one thread fills blocks
// of 4096 events, another reads them, three blocks going round. Builds that
// cannot be made in parts (the chrome export) still pay it per event.
void BM_EventHandover(benchmark::State& state) {
  constexpr size_t kBlock = 4096, kBlocks = 3, kRounds = 256;
  std::vector<std::vector<Event>> blocks(kBlocks, std::vector<Event>(kBlock));
  uint64_t events = 0;
  for (auto _ : state) {
    std::atomic<size_t> produced{0}, consumed{0};
    std::thread producer([&] {
      for (size_t r = 0; r < kRounds; ++r) {
        while (produced.load() - consumed.load() >= kBlocks - 1) {
        }
        for (size_t i = 0; i < kBlock; ++i) blocks[r % kBlocks][i] = Event{ombrel::probes::Kind::Enter, i, r, i + r};
        produced.fetch_add(1);
      }
    });
    uint64_t sum = 0;
    for (size_t r = 0; r < kRounds; ++r) {
      while (produced.load() <= r) {
      }
      for (const Event& event : blocks[r % kBlocks]) sum += event.time_ns;
      consumed.fetch_add(1);
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
    events += kRounds * kBlock;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_EventHandover)->Unit(benchmark::kMillisecond)->UseRealTime();

const char* recorded_trace(benchmark::State& state) {
  const char* path = std::getenv("OMBREL_BENCH_TRACE");
  if (!path) state.SkipWithError("set OMBREL_BENCH_TRACE to a recorded trace");
  return path;
}

// The reader's half: decoding every thread's records into events.
void BM_ReadRecordedTrace(benchmark::State& state) {
  const char* path = recorded_trace(state);
  if (!path) return;
  uint64_t events = 0;
  for (auto _ : state) {
    const auto trace = ombrel::trace::Trace::open(path);
    for (const auto& thread : trace.threads()) {
      auto stream = trace.events(thread);
      ombrel::trace::Event event;
      while (stream.next(event)) {
        benchmark::DoNotOptimize(event);
        ++events;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_ReadRecordedTrace)->Unit(benchmark::kMillisecond);

// The first pass a parallel read makes over every chunk (its defines and
// cuts), which comes before any chunk is decoded: it must stay a small part
// of the reader's half above.
void BM_ScanRecordedTrace(benchmark::State& state) {
  const char* path = recorded_trace(state);
  if (!path) return;
  const auto trace = ombrel::trace::Trace::open(path);
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& thread : trace.threads()) {
      for (size_t chunk = 0; chunk < thread.chunk_offsets.size(); ++chunk) {
        benchmark::DoNotOptimize(trace.scan(thread, chunk, kCutEvents));
        bytes += thread.chunk_sizes[chunk];
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ScanRecordedTrace)->Unit(benchmark::kMillisecond);

// The builder's half: the recorded run's events, already in memory, in the
// batches the adapter hands over.
void BM_BuildRecordedTrace(benchmark::State& state) {
  const char* path = recorded_trace(state);
  if (!path) return;
  const auto trace = ombrel::trace::Trace::open(path);
  std::vector<std::pair<ThreadInfo, std::vector<Event>>> threads;
  for (const auto& thread : trace.threads()) {
    auto& [info, events] = threads.emplace_back();
    info = {thread.tid, thread.index == 0};
    auto stream = trace.events(thread);
    ombrel::trace::Event event;
    while (stream.next(event)) {
      events.push_back({event.kind, event.function, event.destination, event.ticks});
    }
  }
  uint64_t events = 0;
  for (auto _ : state) {
    ProfileBuilder builder({}, nullptr);
    for (const auto& [info, thread_events] : threads) {
      for (size_t at = 0; at < thread_events.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, thread_events.size() - at);
        builder.add(info, std::span<const Event>(thread_events.data() + at, n));
      }
    }
    events += builder.finish().total_events;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
}
BENCHMARK(BM_BuildRecordedTrace)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
