// What a trace says it left out on purpose: the filter it was recorded with,
// the intervals recording was stopped, the program's marks, and the short
// calls taken back (probes/include/probes/control_format.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::trace {

class Trace;

struct RecordingFilter {
  std::string include, exclude;  // the patterns as set, ',' between them
  std::uint32_t max_depth = 0;
  std::uint64_t min_time_ns = 0, min_ticks = 0;
  std::uint64_t delay_ns = 0, duration_ns = 0;
  std::uint32_t toggle_signal = 0;
  std::uint32_t functions_kept = 0, functions_dropped = 0;
  // The checks that hold only where every function's every event is there:
  // a name filter or a depth limit leaves calls out from the middle of a
  // thread's stack.
  bool leaves_out_callees() const { return !include.empty() || !exclude.empty() || max_depth != 0; }
};

enum class ControlWhat : std::uint8_t { Stop = 1, Start = 2, Mark = 3 };
enum class ControlCause : std::uint8_t { Unknown = 0, Program = 1, Signal = 2, Window = 3 };

struct ControlEntry {
  std::uint64_t ticks = 0;
  ControlWhat what = ControlWhat::Mark;
  ControlCause cause = ControlCause::Unknown;
  std::uint32_t tid = 0;
  std::string text;  // a mark's
};

// The intervals recording was off, from the Stop and Start entries in time
// order: [stop, start), start ~0 when it never came back on.
struct StoppedInterval {
  std::uint64_t stop = 0, start = ~std::uint64_t{0};
};

struct RecordingControl {
  std::vector<ControlEntry> entries;  // in time order
  std::uint32_t lost = 0;             // entries that found the log full
  std::vector<StoppedInterval> stopped() const;
  bool any_stop() const;
};

struct DroppedCalls {
  std::uint64_t function = 0;  // run-time address
  std::uint64_t calls = 0;
};

struct DroppedTable {
  std::vector<DroppedCalls> functions;  // most calls first
  std::uint64_t other_calls = 0;        // of functions the table had no room for
  std::uint64_t total() const;
};

// One line that says what the trace was recorded with, for the header of
// every reading command ("filter: include 'lua*', depth 4, ..."); empty for
// a trace recorded without a filter, a stop or a mark.
std::string filter_note(const Trace& trace);

}  // namespace ombrel::trace
