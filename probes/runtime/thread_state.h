// What the recorder keeps per thread and process-wide, shared by the fast path
// (general registers only) and the slow path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "probes/probe_kinds.h"
#include "probes/trace_format.h"
#include "switches.h"
#include "system.h"  // raw_thread_state()
#include "thread_state_layout.h"

namespace ombrel::runtime {

// Each thread names functions by the index of a small direct-mapped cache
// by a hash of the address, and a call that leaves or a tail jump names its
// function and destination together by the index of a second cache by a
// hash of both. A miss redefines the id in the trace.
inline constexpr std::uint32_t kCacheBits = 12;
inline constexpr std::uint32_t kCacheSize = 1u << kCacheBits;
static_assert(kCacheSize == trace_format::kIdCount);

// A Time record (or a chunk header) anchors the counter for this many ticks:
// the events up to anchor + kTimeHorizon need no record of their own, and
// any two of them are less than kTimeHorizon apart, so a reader can always
// take an event's upper counter bits from its predecessor (the gap must be
// below 2^15, half the 16 bits an event keeps). A busy thread pays one
// 16-byte Time record per 2^15 ticks, about 12 us at 2.7 GHz. A thread keeps
// the end of its window, not its last event's counter, so that the fast
// path compares once and stores nothing for it. The counter is taken to
// run forwards on a thread; within a window a step back still decodes right.
inline constexpr std::uint64_t kTimeHorizon = std::uint64_t{1} << 15;
static_assert(kTimeHorizon <= std::uint64_t{1} << (trace_format::kTicksBits - 1));

// Every busy state has bit 0 set: the entry points take the thread with one
// bit test and set (BUSY_BIT), which a signal cannot split.
enum Busy : std::uint32_t { kIdle = 0, kInFastPath = 1, kInSlowPath = 3 };

// What a filtered recording keeps per thread (call_filter.h): the levels of
// the open activations of the functions it keeps, the functions of the
// first kTrackedDepth of them, and the last entry recorded, while it is the
// thread's last record, so that a short call can be taken back at its exit.
inline constexpr std::uint32_t kTrackedDepth = 512;
struct CallFilterState {
  std::uint32_t depth;
  std::uint32_t entry_value;  // the entry's event word as written
  std::uintptr_t entry_word;  // where it lies; 0: none to take back
  std::uintptr_t entry_function;
  std::uint64_t entry_ticks;
  std::uintptr_t stack[kTrackedDepth];
};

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
  std::uint64_t time_limit;  // the first counter value that needs a Time record
  trace_format::ChunkHeader* chunk;
  std::uint32_t thread_index;
  std::uint32_t next_sequence;
  // No chunk could be had: the thread's events are counted, not recorded.
  std::uint32_t stopped;
  // Set while a handler block's probe walks the stack: a signal handler's
  // handler block meanwhile does not walk too (the unwinder is not
  // reentrant) and records no count.
  std::uint16_t walking;
  // The size class this thread has climbed to; its next chunk is of the
  // class after it. A smaller ready chunk that stood in for a missing one
  // does not send it back down the ladder.
  std::uint16_t chunk_class;
  std::uint64_t chunk_offset;  // of `chunk` in the file
  std::uintptr_t function_ids[kCacheSize];
  std::uintptr_t pair_functions[kCacheSize];
  std::uintptr_t pair_destinations[kCacheSize];
  // Probes of signal handlers that interrupted one of this thread's probes
  // and are still writing their Nested record: a chunk switch under them
  // would pull their words away.
  std::uint32_t nesting;
  // The chunk a Nested record switched away from while the probe it
  // interrupted may still store into it: kept mapped, with `limit` at 0 so
  // that no ordinary record lands in either chunk, until the thread's next
  // slow path, with no probe interrupted, takes the new chunk up.
  std::uint32_t held_size;
  trace_format::ChunkHeader* held_chunk;
  std::uint64_t held_offset;
  // The system's record of the thread's context switches, drained into its
  // chunk in the slow path (switches.h).
  switches::Ring switch_ring;
  CallFilterState filter;
};

// No address is all ones, so no lookup hits a forgotten entry.
inline void forget_ids(ThreadState& state) {
  for (auto& address : state.function_ids) address = ~std::uintptr_t{0};
  for (auto& address : state.pair_functions) address = ~std::uintptr_t{0};
  for (auto& address : state.pair_destinations) address = ~std::uintptr_t{0};
}

// The entry points' assembly uses these offsets and values.
static_assert(offsetof(ThreadState, cursor) == THREAD_STATE_CURSOR);
static_assert(offsetof(ThreadState, limit) == THREAD_STATE_LIMIT);
static_assert(offsetof(ThreadState, busy) == THREAD_STATE_BUSY);
static_assert(offsetof(ThreadState, time_limit) == THREAD_STATE_TIME_LIMIT);
static_assert(offsetof(ThreadState, function_ids) == THREAD_STATE_FUNCTION_IDS);
static_assert(offsetof(ThreadState, pair_functions) == THREAD_STATE_PAIR_FUNCTIONS);
static_assert(offsetof(ThreadState, pair_destinations) == THREAD_STATE_PAIR_DESTINATIONS);
static_assert(sizeof(std::uintptr_t) == THREAD_STATE_ID_SCALE);
static_assert(CACHE_SIZE == kCacheSize && 32 - kCacheBits == CACHE_SHIFT);
static_assert((kInFastPath & kInSlowPath & 1u << BUSY_BIT) != 0 && (kIdle & 1u << BUSY_BIT) == 0);
static_assert(EVENT_HIGH_HALF(5) == trace_format::event_word(5, 0, 0) >> 16);
static_assert(trace_format::kIdShift == 16 && trace_format::kTicksBits == 16);
static_assert(TIME_TAIL == trace_format::tail_word(trace_format::kLongTime, 0) && TIME_HORIZON == kTimeHorizon);
static_assert(HEAD_BIT == trace_format::kHeadBit && HEAD_PAYLOAD_MASK == trace_format::kHeadPayloadMask &&
              trace_format::kWideHeads == 3 && trace_format::kHeadPayloadBits == 30);

// What the thread's state pointer holds while the thread has no state of
// its own (before its first event, after its end, in a child of fork): busy
// from load on, so that the entry points need no null test and leave the
// thread to the recorder. The recorder takes it for none
// (own_thread_state). On Windows a new thread's TLS slot holds 0, not this,
// and the entry points test for it.
extern ThreadState no_thread_state OMBREL_HIDDEN;

// The thread's state pointer is the system's (os/*/system_native.h); the
// entry points' assembly reads it and these two by the plain symbol names of
// thread_state_layout.h.

// The calling thread's own state, or null.
[[gnu::always_inline]] inline ThreadState* own_thread_state() {
  ThreadState* const state = raw_thread_state();
  return state == &no_thread_state ? nullptr : state;
}

// 1 while the process records; read by every probe.
extern std::uint32_t recording __asm__(RECORDING_SYMBOL_NAME) OMBREL_HIDDEN;

// Where the kernel's signal-return trampolines are (two on i386: with and
// without SA_SIGINFO), learnt at start; 0 until then. A function whose return
// address is one of them was entered as a signal handler.
extern std::uintptr_t signal_returns[2] OMBREL_HIDDEN;

// signal_returns as a range, lowest first and then its width: the entry
// points test the return address against it with one compare, and leave the
// exact test to the recorder.
extern std::uintptr_t signal_return_range[2] __asm__(SIGNAL_RETURN_RANGE_SYMBOL_NAME) OMBREL_HIDDEN;

[[gnu::always_inline]] inline bool is_signal_return(std::uintptr_t return_address) {
  return (return_address == signal_returns[0]) | (return_address == signal_returns[1]);
}

// The probe kind with its flags, as the entry points pass it.
inline constexpr auto kKindEnter = static_cast<std::uint32_t>(probes::Kind::Enter);
inline constexpr auto kKindCatch = static_cast<std::uint32_t>(probes::Kind::CatchOrFinally);
inline constexpr auto kKindExit = static_cast<std::uint32_t>(probes::Kind::Exit);
inline constexpr auto kKindTailJump = static_cast<std::uint32_t>(probes::Kind::TailMerge);

// The bits of `recording` besides on (1): the name filter's table is to be
// asked (the entry points' assembly does), and every event goes to the C++
// paths, which keep the depth and take short calls back.
inline constexpr std::uint32_t kRecordingOn = 1;
inline constexpr std::uint32_t kRecordingFiltered = RECORDING_FILTERED;
inline constexpr std::uint32_t kRecordingInCxx = RECORDING_IN_CXX;

}  // namespace ombrel::runtime
