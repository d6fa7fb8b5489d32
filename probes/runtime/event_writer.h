// Appending records to a thread's chunk. Inline, so that the fast path has no
// calls; the slow path uses the same code after it has switched chunks.
#pragma once

#include <cstdint>

#include "probes/trace_format.h"
#include "thread_state.h"

namespace ombrel::runtime {

namespace format = trace_format;

[[gnu::always_inline]] inline std::uint64_t read_counter() {
  std::uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  return std::uint64_t{high} << 32 | low;
}

[[gnu::always_inline]] inline std::uint32_t cache_index(std::uintptr_t address) {
  return static_cast<std::uint32_t>(address) * 0x9E3779B1u >> (32 - kCacheBits);
}

// Takes `bytes` of the chunk in one instruction, so that a signal handler's
// probe on the same thread gets other slots whatever it interrupts. Not
// locked: only this thread touches the cursor. Returns where they start.
[[gnu::always_inline]] inline std::uintptr_t reserve(ThreadState* state, std::uintptr_t bytes) {
  asm volatile("xadd %0, %1" : "+r"(bytes), "+m"(state->cursor) : : "cc");
  return bytes;
}

// word1 last: it makes the slot valid. x86 keeps stores in order, so a slot
// seen with word1 set (also after the process was killed) has its word0.
[[gnu::always_inline]] inline void store_slot(std::uintptr_t at, std::uint32_t word0, std::uint32_t word1) {
  auto* words = reinterpret_cast<volatile std::uint32_t*>(at);
  words[0] = word0;
  asm volatile("" ::: "memory");
  words[1] = word1;
}

[[gnu::always_inline]] inline void store_head(std::uintptr_t at, std::uint32_t payload) { store_slot(at, payload, format::kHeadMark); }

// A 64-bit value as one head and the tail that ends the record.
[[gnu::always_inline]] inline void store_long(std::uintptr_t at, std::uint32_t long_kind, std::uint32_t argument, std::uint64_t value) {
  store_head(at, static_cast<std::uint32_t>(value));
  store_slot(at + format::kSlotSize, static_cast<std::uint32_t>(value >> 32), format::tail_word1(long_kind, argument));
}

[[gnu::always_inline]] inline bool kind_has_destination(std::uint32_t kind) { return kind == 2 || kind == 4; }

// Adds to a 64-bit counter that other threads and signal handlers may add
// to as well, without a library call: i386 has no 64-bit add, but two locked
// adds (the low word, then the carry into the high word) sum correctly
// whatever runs between them, since each carry is its own add's and a signal
// handler's return restores the flags.
[[gnu::always_inline]] inline void add_to_counter(std::uint64_t* counter, std::uint32_t amount) {
#if defined(__x86_64__)
  asm volatile("lock addq %1, %0" : "+m"(*counter) : "r"(std::uint64_t{amount}) : "cc");
#else
  auto* words = reinterpret_cast<std::uint32_t*>(counter);
  asm volatile("lock addl %2, %0\n\tlock adcl $0, %1" : "+m"(words[0]), "+m"(words[1]) : "r"(amount) : "cc");
#endif
}

// One more event given up, in the chunk header where it survives the process.
[[gnu::always_inline]] inline void count_lost(format::ChunkHeader* chunk) { add_to_counter(&chunk->lost_events, 1); }

// What a Mark record says about the event it precedes; none when both are 0.
struct Mark {
  std::uint32_t flags = 0;             // format::kMarkAsyncEntry
  std::uint32_t live_activations = 0;  // on a handler block's event
  bool any() const { return (flags | live_activations) != 0; }
};

[[gnu::always_inline]] inline void store_mark(std::uintptr_t at, Mark mark) {
  store_slot(at, mark.live_activations, format::tail_word1(format::kLongMark, mark.flags));
}

// One event of a thread not inside a probe. False, with nothing recorded and
// the ids untouched, when the chunk has no room.
[[gnu::always_inline]] inline bool append_event(ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                                std::uintptr_t destination, Mark mark = {}) {
  const std::uint64_t now = read_counter();
  const bool with_destination = kind_has_destination(kind);
  const std::uint32_t function_slot = cache_index(function);
  const std::uint32_t destination_slot = with_destination ? cache_index(destination) : 0;
  const bool define_function = state->function_ids[function_slot] != function;
  const bool define_destination = with_destination && state->destination_ids[destination_slot] != destination;
  const bool mark_time = now >= state->time_limit;
  const bool with_mark = mark.any();
  std::uintptr_t bytes = format::kSlotSize;
  const bool extra = define_function || define_destination || mark_time || with_mark;
  if (__builtin_expect(extra, 0)) {
    bytes += 2 * format::kSlotSize * (std::uintptr_t{define_function} + define_destination + mark_time) +
             format::kSlotSize * with_mark;
  }
  std::uintptr_t at = reserve(state, bytes);
  if (__builtin_expect(at + bytes > state->limit, 0)) return false;
  if (__builtin_expect(extra, 0)) {
    if (mark_time) {
      store_long(at, format::kLongTime, 0, now);
      state->time_limit = now + kTimeHorizon;
      at += 2 * format::kSlotSize;
    }
    if (define_function) {
      store_long(at, format::kLongDefine, function_slot, function);
      state->function_ids[function_slot] = function;
      at += 2 * format::kSlotSize;
    }
    if (define_destination) {
      store_long(at, format::kLongDefine, kCacheSize + destination_slot, destination);
      state->destination_ids[destination_slot] = destination;
      at += 2 * format::kSlotSize;
    }
    if (with_mark) {
      store_mark(at, mark);
      at += format::kSlotSize;
    }
  }
  store_slot(at, static_cast<std::uint32_t>(now),
             format::event_word1(kind, function_slot, with_destination ? kCacheSize + destination_slot : 0));
  return true;
}

// The common case alone: both ids cached, no Time record due, room in the
// chunk. Anything else returns false with nothing recorded and leaves it to
// append_event on the slow path; the less this does, the fewer registers the
// fast path has to save.
[[gnu::always_inline]] inline bool append_cached_event(ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                                      std::uintptr_t destination) {
  const std::uint64_t now = read_counter();
  const std::uint32_t function_slot = cache_index(function);
  if (__builtin_expect(state->function_ids[function_slot] != function, 0)) return false;
  std::uint32_t destination_id = 0;
  if (kind_has_destination(kind)) {
    const std::uint32_t destination_slot = cache_index(destination);
    if (__builtin_expect(state->destination_ids[destination_slot] != destination, 0)) return false;
    destination_id = kCacheSize + destination_slot;
  }
  if (__builtin_expect(now >= state->time_limit, 0)) return false;
  const std::uintptr_t at = reserve(state, format::kSlotSize);
  // A slot reserved past the end stays empty, which a reader skips.
  if (__builtin_expect(at + format::kSlotSize > state->limit, 0)) return false;
  store_slot(at, static_cast<std::uint32_t>(now), format::event_word1(kind, function_slot, destination_id));
  return true;
}

// One event of a probe that interrupted another probe of its thread: full
// values, no ids, no chunk switch. It may use the chunk's reserve, which
// ordinary records leave free, so it finds room even when the interrupted
// probe found the chunk full; only when the reserve too is used up is the
// event lost, and counted.
[[gnu::always_inline]] inline void append_nested_event(ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                                       std::uintptr_t destination, Mark mark) {
  const std::uint64_t now = read_counter();
  constexpr std::uintptr_t nested_bytes = (format::kNestedHeads + 1) * format::kSlotSize;
  const std::uintptr_t bytes = nested_bytes + (mark.any() ? format::kSlotSize : 0);
  std::uintptr_t at = reserve(state, bytes);
  if (at + bytes > state->end) {
    count_lost(state->chunk);
    return;
  }
  if (mark.any()) {
    store_mark(at, mark);
    at += format::kSlotSize;
  }
  const std::uint64_t wide_function = function, wide_destination = kind_has_destination(kind) ? destination : 0;
  store_head(at, static_cast<std::uint32_t>(wide_function));
  store_head(at + 8, static_cast<std::uint32_t>(wide_function >> 32));
  store_head(at + 16, static_cast<std::uint32_t>(wide_destination));
  store_head(at + 24, static_cast<std::uint32_t>(wide_destination >> 32));
  store_long(at + 32, format::kLongNested, kind, now);
}

// A probe that finds its thread already inside one. An entry probe passes
// its function's return address as `destination`.
[[gnu::always_inline]] inline void record_interrupting(ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                                       std::uintptr_t destination) {
  if (state->busy == kInFastPath && state->chunk != nullptr) {
    Mark mark;
    if (kind == kKindEnter && is_signal_return(destination)) mark.flags = format::kMarkAsyncEntry;
    append_nested_event(state, kind, function, destination, mark);
  } else {
    // The interrupted probe is switching chunks: nothing is safe to write.
    auto* pending = reinterpret_cast<volatile std::uint32_t*>(&state->lost_pending);
    *pending = *pending + 1;
  }
}

}  // namespace ombrel::runtime
