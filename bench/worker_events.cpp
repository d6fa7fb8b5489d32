// Events recorded by each worker of one run of threeworkers: the whole
// thread's, and those between the two counter reads that time the worker's
// work (what its printed time contains). Prints "T1 T2 T3 F1 F2 F3": thread
// events, then timed-frame events, for workers 1 to 3.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "symbols.h"
#include "trace/reader.h"

namespace {

using namespace ombrel::trace;

// The worker whose routine a thread's first activation enters, 1-3, or 0.
int worker_of(const std::string& routine) {
  for (int k = 1; k <= 3; ++k) {
    if (routine.find("Thread_no_" + std::to_string(k)) != std::string::npos) return k;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: worker_events TRACE\n");
    return 2;
  }
  try {
    const auto trace = Trace::open(argv[1]);
    // Names as the reports give them: the executable's symbols and the
    // import slots.
    const Module& executable = trace.header().executable;
    std::vector<ombrel::profile::ImportSlot> imports;
    for (const auto& slot : trace.header().imports) imports.push_back({slot.value, slot.name});
    const ombrel::profile::ModuleSymbolizer namer(
        {{executable.path, 0, 0, executable.load_bias, executable.build_id, executable.path}}, std::move(imports));
    std::uint64_t thread_events[4] = {}, timed_events[4] = {};
    for (const auto& thread : trace.threads()) {
      auto stream = trace.events(thread);
      Event event;
      std::uint64_t count = 0;
      int worker = -1;
      // Event numbers of the brackets around the counter reads; the frame's
      // events lie between the first one's end and the second one's start.
      std::vector<std::uint64_t> counter_reads;
      while (stream.next(event)) {
        if (worker < 0) worker = event.kind == ombrel::probes::Kind::Enter ? worker_of(namer.name(event.function)) : 0;
        if (worker > 0 && event.kind == ombrel::probes::Kind::Start && counter_reads.size() < 2 &&
            namer.name(event.destination).find("QueryPerformanceCounter") != std::string::npos) {
          counter_reads.push_back(count);
        }
        ++count;
      }
      if (worker <= 0) continue;
      thread_events[worker] = count;
      if (counter_reads.size() == 2) timed_events[worker] = counter_reads[1] - counter_reads[0] - 2;
    }
    std::printf("%llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(thread_events[1]),
                static_cast<unsigned long long>(thread_events[2]), static_cast<unsigned long long>(thread_events[3]),
                static_cast<unsigned long long>(timed_events[1]), static_cast<unsigned long long>(timed_events[2]),
                static_cast<unsigned long long>(timed_events[3]));
  } catch (const TraceError& error) {
    std::fprintf(stderr, "worker_events: error: trace '%s': %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
