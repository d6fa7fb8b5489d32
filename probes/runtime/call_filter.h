// What a filtered recording leaves out, decided per event on the probes' C++
// paths (the fast path among them: inline, general registers only, no
// calls). The name filter's common case is the entry points' assembly
// (arch/*/name_filter.S); what comes here is a function the table does not
// hold yet, a handler block's probe, and every event when a depth limit or a
// minimum time is set, since those keep state per thread.
#pragma once

#include <cstdint>

#include "event_writer.h"
#include "probes/control_format.h"
#include "thread_state.h"

namespace ombrel::runtime {

// The name filter's table: kFilterSlots-style open addressing over function
// addresses, two words a slot ({function, 1 to leave out or 0 to keep}; a
// function 0 ends a probe sequence). `filter_mask` is (slots - 1) * 2, so
// that the assembly's index stays even and addresses the slot's first word
// with a scale of the word size. Built before recording starts; a module
// loaded later adds slots under the control lock, decision first, so that a
// probe that sees a function sees its decision (x86 keeps stores in order,
// and loads too).
extern std::uintptr_t* filter_table __asm__(FILTER_TABLE_SYMBOL_NAME) OMBREL_HIDDEN;
extern std::uint32_t filter_mask __asm__(FILTER_MASK_SYMBOL_NAME) OMBREL_HIDDEN;

// The per-thread limits, 0 when not set.
struct CallLimits {
  std::uint32_t max_depth = 0;
  std::uint64_t min_ticks = 0;
  trace_format::DroppedEntry* dropped = nullptr;  // kDroppedCapacity slots in the mapped header
  trace_format::DroppedLog* dropped_log = nullptr;
};
extern CallLimits call_limits OMBREL_HIDDEN;

enum class NameVerdict { kKeep, kDrop, kUnknown };

[[gnu::always_inline]] inline NameVerdict name_verdict(std::uintptr_t function) {
  const std::uintptr_t* const table = __atomic_load_n(&filter_table, __ATOMIC_ACQUIRE);
  if (table == nullptr) return NameVerdict::kKeep;
  const std::uint32_t mask = filter_mask;
  std::uint32_t at = (static_cast<std::uint32_t>(function) * CACHE_MULTIPLIER >> FILTER_SHIFT) & mask;
  for (std::uint32_t probes = 0; probes <= mask; probes += 2, at = (at + 2) & mask) {
    const std::uintptr_t held = *static_cast<const volatile std::uintptr_t*>(&table[at]);
    if (held == function) return table[at + 1] != 0 ? NameVerdict::kDrop : NameVerdict::kKeep;
    if (held == 0) return NameVerdict::kUnknown;
  }
  return NameVerdict::kUnknown;
}

// The innermost activation's level is `depth`; `stack` holds the functions
// of the first kTrackedDepth levels, so that an exit can find its own level
// when frames were left without their exits (an exception, a longjmp).
[[gnu::always_inline]] inline std::uint32_t closing_level(const CallFilterState& filter, std::uintptr_t function) {
  std::uint32_t level = filter.depth < kTrackedDepth ? filter.depth : kTrackedDepth;
  if (filter.depth > kTrackedDepth) return filter.depth;
  while (level > 0 && filter.stack[level - 1] != function) --level;
  return level == 0 ? filter.depth : level;
}

// Whether an event is left out by the depth limit. Reads the state only.
[[gnu::always_inline]] inline bool too_deep(const CallFilterState& filter, std::uint32_t kind, std::uintptr_t function) {
  const std::uint32_t limit = call_limits.max_depth;
  if (limit == 0) return false;
  switch (kind) {
    case kKindEnter: return filter.depth + 1 > limit;
    case kKindExit:
    case kKindTailJump:
    case kKindCatch: return closing_level(filter, function) > limit;
    default: return filter.depth > limit;
  }
}

// The thread's levels after an event, recorded or left out.
[[gnu::always_inline]] inline void follow_depth(CallFilterState& filter, std::uint32_t kind, std::uintptr_t function) {
  if (kind == kKindEnter) {
    if (filter.depth < kTrackedDepth) filter.stack[filter.depth] = function;
    ++filter.depth;
  } else if (kind == kKindExit || kind == kKindTailJump) {
    const std::uint32_t level = closing_level(filter, function);
    filter.depth = level > 0 ? level - 1 : 0;
  } else if (kind == kKindCatch) {
    // The frames the exception left went without their exits: the block
    // runs in the innermost activation of its function.
    filter.depth = closing_level(filter, function);
  }
}

// One more call of `function` taken back, in the header's table.
[[gnu::always_inline]] inline void count_dropped(std::uintptr_t function) {
  trace_format::DroppedEntry* const table = call_limits.dropped;
  if (table == nullptr) return;
  std::uint32_t at = static_cast<std::uint32_t>(function) * CACHE_MULTIPLIER >> (32 - 12);
  for (std::uint32_t i = 0; i < trace_format::kDroppedCapacity; ++i, at = (at + 1) & (trace_format::kDroppedCapacity - 1)) {
    // The address's own width of the 64-bit field (its low part): i386 has
    // no 64-bit atomics in general registers, and the rest stays 0.
    auto* const key = reinterpret_cast<std::uintptr_t*>(&table[at].function);
    std::uintptr_t held = __atomic_load_n(key, __ATOMIC_ACQUIRE);
    if (held == 0) {
      std::uintptr_t expected = 0;
      held = __atomic_compare_exchange_n(key, &expected, function, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ? function
                                                                                                              : expected;
    }
    if (held == function) {
      add_to_counter(&table[at].calls, 1);
      return;
    }
  }
  add_to_counter(&call_limits.dropped_log->other_calls, 1);
}

// At an exit: the thread's last record is the entry it closes, a plain
// event, and the call was shorter than the minimum: the entry goes, and the
// exit with it. The entry's word is cleared before the cursor steps back
// over it, so that a signal handler's probe that takes the word meanwhile
// finds it empty; when one took words after it (the cursor moved), the word
// stays an empty one, which readers skip.
[[gnu::always_inline]] inline bool take_back_short_call(ThreadState* state, std::uint32_t kind, std::uintptr_t function) {
  CallFilterState& filter = state->filter;
  if (kind != kKindExit || filter.entry_word == 0 || filter.entry_function != function) return false;
  const std::uintptr_t word = filter.entry_word;
  filter.entry_word = 0;
  if (*static_cast<volatile std::uintptr_t*>(&state->cursor) != word + trace_format::kWordSize) return false;
  if (*reinterpret_cast<volatile std::uint32_t*>(word) != filter.entry_value) return false;
  if (read_counter() - filter.entry_ticks >= call_limits.min_ticks) return false;
  store_word(word, 0);
  std::uintptr_t expected = word + trace_format::kWordSize;
  __atomic_compare_exchange_n(&state->cursor, &expected, word, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  count_dropped(function);
  return true;
}

// After an event was recorded: an entry may be taken back at its exit.
[[gnu::always_inline]] inline void note_recorded(ThreadState* state, std::uint32_t kind, std::uintptr_t function) {
  CallFilterState& filter = state->filter;
  filter.entry_word = 0;
  if (kind != kKindEnter || call_limits.min_ticks == 0) return;
  const std::uintptr_t word = *static_cast<volatile std::uintptr_t*>(&state->cursor) - trace_format::kWordSize;
  const std::uint32_t value = *reinterpret_cast<volatile std::uint32_t*>(word);
  // A signal handler's Nested record may have come after the entry: then
  // the last word is its tail, not the entry.
  if (value >> trace_format::kKindShift != (trace_format::kEventBit >> trace_format::kKindShift | kKindEnter)) return;
  filter.entry_word = word;
  filter.entry_value = value;
  filter.entry_function = function;
  filter.entry_ticks = read_counter();
}

// The depth limit's and the minimum time's decision for an event of a thread
// inside its probe (busy): true when it is left out, with the thread's
// levels moved on and nothing more to do. False: the caller records it and
// then calls recorded_kept.
[[gnu::always_inline]] inline bool leave_out_by_limits(ThreadState* state, std::uint32_t kind, std::uintptr_t function) {
  CallFilterState& filter = state->filter;
  const bool deep = too_deep(filter, kind, function);
  if (deep || (call_limits.min_ticks != 0 && take_back_short_call(state, kind, function))) {
    follow_depth(filter, kind, function);
    filter.entry_word = 0;
    return true;
  }
  return false;
}

// After an event leave_out_by_limits kept was written.
[[gnu::always_inline]] inline void recorded_kept(ThreadState* state, std::uint32_t kind, std::uintptr_t function) {
  follow_depth(state->filter, kind, function);
  note_recorded(state, kind, function);
}

}  // namespace ombrel::runtime
