// When each recording thread leaves the processor and gets it back, from the
// system's own record of its context switches (os/linux/switches.cpp; none
// on Windows, os/windows/switches.cpp). The system writes them into a small
// buffer per thread as they happen, so the probes pay nothing for them; the
// thread moves them into its chunk as Off records where it is in the slow
// path anyway: at a chunk switch, at its end and at the process's end.
#pragma once

#include <cstdint>

#include "probes/trace_format.h"

namespace ombrel::runtime::switches {

// A thread's buffer; all zero: none (a ThreadState's fresh pages, or a spare
// one cleared, hold none).
struct Ring {
  void* page = nullptr;        // the system's control page, followed by the buffer
  std::uint32_t mapped = 0;    // bytes mapped at `page`
  std::int32_t handle = 0;     // the system's handle, plus one
  std::uint64_t out_ns = 0;    // a switch out whose switch in is not drained yet
  std::uint32_t out_flags = 0;
  std::uint32_t out_pending = 0;
};

// At the recording's start: whether switches are wanted (OMBREL_SWITCHES),
// and where the trace's SwitchRecord lies in the mapped header (null: none).
void start(bool wanted, trace_format::SwitchRecord* record);
// The trace's header is going away (Windows' process end).
void forget_record();

// Starts recording the calling thread's switches into `ring`. Nothing when
// switches are not wanted or were refused to the process; the first refusal
// is said once on standard error.
void open(Ring& ring);

// Moves the switches in `ring` into Off records at `at`, as many whole ones
// as end by `room_end`; returns where the next record goes. The caller holds
// the thread's signals and its state busy.
std::uintptr_t drain(Ring& ring, std::uintptr_t at, std::uintptr_t room_end);

// Stops recording into `ring` and gives it back; the ring is empty after.
void close(Ring& ring);

// Bytes of one Off record.
inline constexpr std::uintptr_t kOffBytes = (trace_format::kOffHeads + 1) * trace_format::kWordSize;

}  // namespace ombrel::runtime::switches
