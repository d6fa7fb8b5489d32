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
  return static_cast<std::uint32_t>(address) * CACHE_MULTIPLIER >> CACHE_SHIFT;
}

// A call that leaves or a tail jump names its function and its destination
// with one id, from a cache of its own by a hash of both addresses.
[[gnu::always_inline]] inline std::uint32_t pair_index(std::uintptr_t function, std::uintptr_t destination) {
  const std::uint32_t mixed = static_cast<std::uint32_t>(function) + static_cast<std::uint32_t>(destination) * PAIR_HASH_SCALE;
  return mixed * CACHE_MULTIPLIER >> CACHE_SHIFT;
}

// Takes `bytes` of the chunk in one instruction, so that a signal handler's
// probe on the same thread gets other words whatever it interrupts. Not
// locked: only this thread touches the cursor. Returns where they start.
[[gnu::always_inline]] inline std::uintptr_t reserve(ThreadState* state, std::uintptr_t bytes) {
  asm volatile("xadd %0, %1" : "+r"(bytes), "+m"(state->cursor) : : "cc");
  return bytes;
}

// `limit` or `end`, read after the reservation it bounds: a signal handler's
// probe may move the thread to another chunk between the two, and a bound
// read before would be the old chunk's.
[[gnu::always_inline]] inline std::uintptr_t bound_after_reserve(const std::uintptr_t& bound) {
  return *static_cast<const volatile std::uintptr_t*>(&bound);
}

// A stopped thread's cursor goes back to its chunk's end (0 without one) at
// each of its probes: every failed reservation still moves it on, and on
// i386 some ten million of them would carry it round the address space to
// where a reservation passes the check again. Parked there, each check
// fails, whatever interrupts what.
[[gnu::always_inline]] inline void park_cursor(ThreadState* state) {
  *static_cast<volatile std::uintptr_t*>(&state->cursor) = state->end;
}

// Volatile, so that the compiler keeps the stores in order; x86 keeps them
// in order too, so a record whose last word is seen (also after the process
// was killed) is whole.
[[gnu::always_inline]] inline void store_word(std::uintptr_t at, std::uint32_t word) {
  *reinterpret_cast<volatile std::uint32_t*>(at) = word;
}

inline constexpr std::uintptr_t kWideBytes = format::kWideHeads * format::kWordSize;
inline constexpr std::uintptr_t kLongBytes = kWideBytes + format::kWordSize;  // one value and the tail
inline constexpr std::uintptr_t kPairDefineBytes = 2 * kWideBytes + format::kWordSize;
inline constexpr std::uintptr_t kNestedBytes = format::kNestedHeads * format::kWordSize + format::kWordSize;

// A 64-bit value as three heads; returns where the next word goes.
[[gnu::always_inline]] inline std::uintptr_t store_wide(std::uintptr_t at, std::uint64_t value) {
  store_word(at, format::head_word(static_cast<std::uint32_t>(value)));
  store_word(at + 4, format::head_word(static_cast<std::uint32_t>(value >> 30)));
  store_word(at + 8, format::head_word(static_cast<std::uint32_t>(value >> 60)));
  return at + kWideBytes;
}

// A record of one 64-bit value and the tail that ends it.
[[gnu::always_inline]] inline std::uintptr_t store_long(std::uintptr_t at, std::uint32_t long_kind, std::uint32_t argument,
                                                        std::uint64_t value) {
  at = store_wide(at, value);
  store_word(at, format::tail_word(long_kind, argument));
  return at + format::kWordSize;
}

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

[[gnu::always_inline]] inline std::uintptr_t store_mark(std::uintptr_t at, Mark mark) {
  return store_long(at, format::kLongMark, mark.flags, mark.live_activations);
}

// The id an event names, from the cache for its kind; false when the cache
// holds something else there.
[[gnu::always_inline]] inline bool cached_id(const ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                             std::uintptr_t destination, std::uint32_t* id) {
  if (format::kind_names_pair(kind)) {
    *id = pair_index(function, destination);
    return (state->pair_functions[*id] == function) & (state->pair_destinations[*id] == destination);
  }
  *id = cache_index(function);
  return state->function_ids[*id] == function;
}

// One event of a thread not inside a probe, with whatever it needs before
// it: a Time record, its id's definition, a Mark. False, with nothing
// recorded and the ids untouched, when the chunk has no room.
[[gnu::always_inline]] inline bool append_event(ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                                std::uintptr_t destination, Mark mark = {}) {
  const std::uint64_t now = read_counter();
  const bool pair = format::kind_names_pair(kind);
  std::uint32_t id;
  const bool define = !cached_id(state, kind, function, destination, &id);
  const bool mark_time = now >= state->time_limit;
  const bool with_mark = mark.any();
  std::uintptr_t bytes = format::kWordSize;
  const bool extra = define || mark_time || with_mark;
  if (__builtin_expect(extra, 0)) {
    bytes += kLongBytes * (std::uintptr_t{mark_time} + with_mark) + (define ? (pair ? kPairDefineBytes : kLongBytes) : 0);
  }
  std::uintptr_t at = reserve(state, bytes);
  if (__builtin_expect(at + bytes > bound_after_reserve(state->limit), 0)) return false;
  if (__builtin_expect(extra, 0)) {
    if (mark_time) {
      at = store_long(at, format::kLongTime, 0, now);
      state->time_limit = now + kTimeHorizon;
    }
    if (define && pair) {
      at = store_wide(at, function);
      at = store_long(at, format::kLongDefinePair, id, destination);
      state->pair_functions[id] = function;
      state->pair_destinations[id] = destination;
    } else if (define) {
      at = store_long(at, format::kLongDefineFunction, id, function);
      state->function_ids[id] = function;
    }
    if (with_mark) at = store_mark(at, mark);
  }
  store_word(at, format::event_word(kind, id, static_cast<std::uint32_t>(now)));
  return true;
}

// The common case alone: the id cached, no Time record due, room in the
// chunk. Anything else returns false with nothing recorded and leaves it to
// append_event on the slow path; the less this does, the fewer registers the
// fast path has to save.
[[gnu::always_inline]] inline bool append_cached_event(ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                                      std::uintptr_t destination) {
  const std::uint64_t now = read_counter();
  std::uint32_t id;
  if (__builtin_expect(!cached_id(state, kind, function, destination, &id), 0)) return false;
  if (__builtin_expect(now >= state->time_limit, 0)) return false;
  const std::uintptr_t at = reserve(state, format::kWordSize);
  // A word reserved past the end stays empty, which a reader skips.
  if (__builtin_expect(at + format::kWordSize > bound_after_reserve(state->limit), 0)) return false;
  store_word(at, format::event_word(kind, id, static_cast<std::uint32_t>(now)));
  return true;
}

// One event of a probe that interrupted another probe of its thread: full
// values, no ids. It may use the chunk's reserve, which ordinary records
// leave free, so it finds room even when the interrupted probe found the
// chunk full. False, with nothing recorded, when the reserve too is used up.
[[gnu::always_inline]] inline bool append_nested_event(ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                                       std::uintptr_t destination, Mark mark) {
  const std::uint64_t now = read_counter();
  const std::uintptr_t bytes = kNestedBytes + (mark.any() ? kLongBytes : 0);
  std::uintptr_t at = reserve(state, bytes);
  if (at + bytes > bound_after_reserve(state->end)) return false;
  if (mark.any()) at = store_mark(at, mark);
  at = store_wide(at, function);
  at = store_wide(at, format::kind_names_pair(kind) ? destination : 0);
  store_long(at, format::kLongNested, kind, now);
  return true;
}

// A probe that finds its thread already inside one. An entry probe passes
// its function's return address as `destination`. False, with nothing
// recorded, when the event needs a new chunk: the slow path switches the
// thread to one under the interrupted probe (a handler that runs again and
// again inside one probe, as a signal storm's does, fills any chunk) and
// comes back.
[[gnu::always_inline]] inline bool record_interrupting(ThreadState* state, std::uint32_t kind, std::uintptr_t function,
                                                       std::uintptr_t destination) {
  if (state->busy == kInFastPath && state->chunk != nullptr) {
    Mark mark;
    if (kind == kKindEnter && is_signal_return(destination)) mark.flags = format::kMarkAsyncEntry;
    auto* nesting = reinterpret_cast<volatile std::uint32_t*>(&state->nesting);
    *nesting = *nesting + 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    const bool recorded = append_nested_event(state, kind, function, destination, mark);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    *nesting = *nesting - 1;
    if (recorded) return true;
    if (state->stopped == 0) return false;
    count_lost(state->chunk);
    park_cursor(state);
  } else {
    // The interrupted probe is switching chunks: nothing is safe to write.
    auto* pending = reinterpret_cast<volatile std::uint32_t*>(&state->lost_pending);
    *pending = *pending + 1;
  }
  return true;
}

}  // namespace ombrel::runtime
