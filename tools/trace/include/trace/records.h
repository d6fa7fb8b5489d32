// The record grammar of a chunk, in both layouts (docs/trace-format.md,
// probes/trace_format.h): what each unit of a chunk is, and whether a long
// record closes the heads before it as its kind requires. The first pass
// over a chunk (Trace::scan) and both decoders (EventStream) read records
// through these alone, so that what the scan takes for a binding, a cut or
// damage is what the decoder makes of the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "probes/probe_kinds.h"
#include "probes/trace_format.h"

namespace ombrel::trace::records {

namespace format = trace_format;

enum class Unit : std::uint8_t {
  Event,    // a plain event (its ids may still be undefined)
  Head,     // one part of a long record
  Empty,    // reserved and never written: cuts off whatever began before it
  Long,     // the tail that ends a long record
  Damaged,  // no record
};

// Version 5, a 4-byte word. An event has its top bit set and kind 0-6: the
// top nibble is 8-14, one subtraction and compare on the decoders' plain path.
constexpr bool is_event_word(std::uint32_t word) { return (word >> format::kKindShift) - 8 < 7; }
constexpr Unit classify_word(std::uint32_t word) {
  if (is_event_word(word)) return Unit::Event;
  if (word == 0) return Unit::Empty;
  if ((word & format::kEventBit) == 0) return (word & format::kHeadBit) != 0 ? Unit::Head : Unit::Damaged;
  return Unit::Long;
}

// Versions 2-4, an 8-byte slot, classified by its second word (written
// last): valid bit set and kind 0-6 is an event, as for a word.
constexpr bool is_event_slot(std::uint32_t word1) { return is_event_word(word1); }
constexpr Unit classify_slot(std::uint32_t word1) {
  if (is_event_slot(word1)) return Unit::Event;
  if (word1 == 0) return Unit::Empty;
  if (word1 == format::v4::kHeadMark) return Unit::Head;
  if ((word1 & format::v4::kValidBit) == 0) return Unit::Damaged;
  return Unit::Long;
}

// The most heads in a row before the run is damage: the longest record's
// (Nested) in version 5, eight in the slot formats.
inline constexpr std::uint32_t kMaxWordHeads = format::kNestedHeads;
inline constexpr std::uint32_t kMaxSlotHeads = 8;

// A long record's kind and argument, from its tail (word, or slot's word1).
constexpr std::uint32_t long_kind(std::uint32_t tail) { return tail >> format::kLongKindShift & format::kLongKindMask; }
constexpr std::uint32_t long_argument(std::uint32_t tail) { return tail & format::kLongArgumentMask; }

// Version 5: a 64-bit value from the three heads at `heads`, bits 0-29,
// 30-59 and 60-63 (check_long_word has checked the third).
constexpr std::uint64_t wide_value(const std::uint32_t* heads) {
  return std::uint64_t{heads[0]} | std::uint64_t{heads[1]} << format::kHeadPayloadBits |
         std::uint64_t{heads[2]} << (2 * format::kHeadPayloadBits);
}

// Where a record breaks the grammar and how, in the words of the decoder's
// TraceError.
struct Fault {
  std::uint64_t offset = 0;
  std::string cause;
};

// Version 5: the tail `word` at `offset`, after the `count` heads at `heads`
// (payloads): nothing when it is a well-formed record (a known kind with
// exactly its heads, each wide value's third head within 4 bits, its
// argument in range), else the fault.
std::optional<Fault> check_long_word(std::uint32_t word, const std::uint32_t* heads, std::uint32_t count,
                                     std::uint64_t offset);

// Versions 2-4: the same for the tail slot whose word1 is `word1`, after
// `count` heads (the heads' payloads and the tail's word0 are values of any
// bits, bar a Mark's).
std::optional<Fault> check_long_slot(std::uint32_t word1, std::uint32_t count, std::uint64_t offset);

}  // namespace ombrel::trace::records
