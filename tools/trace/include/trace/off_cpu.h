// A thread's times off the processor, as the runtime recorded them from the
// system's context switches (Off records, the Switches section).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::trace {

// The thread left the processor at `out_ns` and had it back at `in_ns`,
// CLOCK_MONOTONIC nanoseconds: the clock of the calibration pairs, so that
// Calibration places them among the thread's events. `preempted`: it left
// runnable (another thread took the processor), not to wait.
struct OffCpuSpan {
  std::uint64_t out_ns = 0;
  std::uint64_t in_ns = 0;
  bool preempted = false;
};

// The Switches section: whether the trace holds the threads' switches, and
// how completely.
struct SwitchRecording {
  std::uint32_t state = 0;  // trace_format::SwitchState
  std::uint32_t error = 0;  // errno of the first refusal
  std::uint64_t spans = 0;  // Off records the runtime wrote
  std::uint64_t lost = 0;   // switches the system dropped (its buffer was full)
  std::uint32_t threads = 0;
  std::uint32_t refused_threads = 0;
};

// What the trace holds of switches, for `info`: "recorded for 4 threads",
// "not recorded: perf_event_open refused (Permission denied)", ...
std::string switches_note(const std::optional<SwitchRecording>& switches);

}  // namespace ombrel::trace
