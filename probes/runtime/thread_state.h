// What the recorder keeps per thread and process-wide, shared by the fast path
// (general registers only) and the slow path.
#pragma once

#include <cstdint>

#include "probes/trace_format.h"
#include "system.h"  // current_thread_state()

namespace ombrel::runtime {

// Each thread names functions and destinations by the index of a small
// direct-mapped cache: function ids 0..kCacheSize-1, destination ids
// kCacheSize..2*kCacheSize-1. A miss redefines the id in the trace.
inline constexpr std::uint32_t kCacheBits = 12;
inline constexpr std::uint32_t kCacheSize = 1u << kCacheBits;
static_assert(2 * kCacheSize <= trace_format::kIdMask + 1);

// Gaps of this many counter ticks or more get a Time record, so a reader can
// always take an event's upper counter bits from its predecessor (it must be
// below 2^31).
inline constexpr std::uint64_t kTimeHorizon = std::uint64_t{1} << 30;

// The most one fast-path event can take: Time, two Defines, the event.
inline constexpr std::uintptr_t kMaxEventBytes = 7 * trace_format::kSlotSize;

enum Busy : std::uint32_t { kIdle = 0, kInFastPath = 1, kInSlowPath = 2 };

struct ThreadState {
  // The thread's chunk: [cursor, limit) is free. Only the owning thread and
  // its signal handlers move cursor, each with one xadd. [limit, end) is the
  // chunk's reserve, for nested events alone.
  std::uintptr_t cursor;
  std::uintptr_t limit;
  std::uintptr_t end;
  // Set while a probe of this thread runs, so that a probe in a signal
  // handler that interrupts it neither uses the id cache nor switches chunks.
  std::uint32_t busy;
  std::uint32_t lost_pending;  // events given up while no chunk could take them
  std::uint64_t last_ticks;
  trace_format::ChunkHeader* chunk;
  std::uint32_t thread_index;
  std::uint32_t next_sequence;
  // No chunk could be had: the thread's events are counted, not recorded.
  std::uint32_t stopped;
  // Set while a handler block's probe walks the stack: a signal handler's
  // handler block meanwhile does not walk too (the unwinder is not
  // reentrant) and records no count.
  std::uint32_t walking;
  std::uint64_t chunk_offset;  // of `chunk` in the file
  std::uintptr_t function_ids[kCacheSize];
  std::uintptr_t destination_ids[kCacheSize];
};

// 1 while the process records; read by every probe.
extern std::uint32_t recording OMBREL_HIDDEN;

// Where the kernel's signal-return trampolines are (two on i386: with and
// without SA_SIGINFO), learnt at start; 0 until then. A function whose return
// address is one of them was entered as a signal handler.
extern std::uintptr_t signal_returns[2] OMBREL_HIDDEN;

[[gnu::always_inline]] inline bool is_signal_return(std::uintptr_t return_address) {
  return (return_address == signal_returns[0]) | (return_address == signal_returns[1]);
}

// The probe kind with its flags, as the entry points pass it.
inline constexpr std::uint32_t kKindEnter = 0;
inline constexpr std::uint32_t kKindCatch = 6;

}  // namespace ombrel::runtime
