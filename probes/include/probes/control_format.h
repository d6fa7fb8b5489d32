// The trace sections that say what a recording left out on purpose: the
// filter it ran with, the intervals it was stopped and the marks the program
// set, and the short calls it took back. Written by the runtime in the mapped
// header, read by tools/trace. Layouts as in trace_format.h: little-endian,
// addresses in 64 bits.
#pragma once

#include <cstdint>

namespace ombrel::trace_format {

// Section Filter: this record, then include_size bytes of the include
// patterns and exclude_size of the exclude ones, as they were set (several
// separated by ','). Written at start; the function counts grow when a
// module loaded later is resolved. 0 in a limit: none.
struct FilterRecord {
  std::uint64_t min_time_ns;   // a call shorter than this, with nothing recorded inside, is taken back
  std::uint64_t min_ticks;     // the same in counter ticks, as the runtime compared
  std::uint64_t delay_ns;      // recording starts this long after the process
  std::uint64_t duration_ns;   // and stops this long after it started
  std::uint32_t max_depth;     // activations deeper than this on a thread are left out
  std::uint32_t toggle_signal; // the signal that stops and starts recording; 0 none
  std::uint32_t functions_kept;     // functions the name patterns keep, of those resolved
  std::uint32_t functions_dropped;  // and those they leave out
  std::uint32_t include_size;
  std::uint32_t exclude_size;
};
static_assert(sizeof(FilterRecord) == 56);

// Section Control: a ControlLog, then `capacity` ControlEntry slots. A
// thread takes a slot by adding 1 to `taken` and writes `valid` last; one
// that finds none left counts itself in `lost`. A Stop entry's ticks are
// read after recording went off, a Start entry's before it came on, so that
// every event of the stopped interval's threads lies outside (start, stop).
struct ControlLog {
  std::uint32_t capacity;
  std::uint32_t taken;
  std::uint32_t lost;
  std::uint32_t reserved;
};
static_assert(sizeof(ControlLog) == 16);

enum ControlWhat : std::uint32_t {
  kControlStop = 1,
  kControlStart = 2,
  kControlMark = 3,
};
// Who asked, in bits 8-15 of `what`.
enum ControlCause : std::uint32_t {
  kCauseProgram = 1,  // ombrel_start, ombrel_stop, ombrel_mark
  kCauseSignal = 2,   // the toggle signal
  kCauseWindow = 3,   // the time window's delay or duration
};
inline constexpr std::uint32_t kControlCauseShift = 8;
inline constexpr std::uint32_t kControlValid = 0x4C525443;  // "CTRL"
inline constexpr std::uint32_t kControlTextSize = 40;

struct ControlEntry {
  std::uint64_t ticks;
  std::uint32_t what;  // ControlWhat | ControlCause << kControlCauseShift
  std::uint32_t tid;   // the thread that asked (the signal's or the window's thread for those)
  std::uint32_t text_size;  // a mark's text, at most kControlTextSize bytes, cut there
  std::uint32_t valid;      // kControlValid, written last
  char text[kControlTextSize];
};
static_assert(sizeof(ControlEntry) == 64);
inline constexpr std::uint32_t kControlCapacity = 256;

// Section Dropped: a DroppedLog, then `capacity` DroppedEntry slots, an open
// hash table by function address. Counted up in place while the process
// records, so a process killed keeps its counts; a function that finds the
// table full counts in `other_calls`.
struct DroppedLog {
  std::uint32_t capacity;
  std::uint32_t reserved;
  std::uint64_t other_calls;
};
static_assert(sizeof(DroppedLog) == 16);

struct DroppedEntry {
  std::uint64_t function;  // run-time address; 0: a free slot
  std::uint64_t calls;     // its calls taken back for being shorter than the minimum
};
static_assert(sizeof(DroppedEntry) == 16);
inline constexpr std::uint32_t kDroppedCapacity = 4096;  // a power of two

}  // namespace ombrel::trace_format
