// The long records' grammar, which the scan and the decoders share.
#include "trace/records.h"

namespace ombrel::trace::records {

namespace {

// Two heads fill the low bits of a 64-bit value, so the third may hold only what is left. With the
// 4 bits its fault message names, the limit is 16: 15 passes, 16 does not.
constexpr std::uint32_t kWideTopLimit = 1u << (64 - 2 * format::kHeadPayloadBits);

// The heads each long kind of version 5 takes; 0 for an unknown kind.
std::uint32_t heads_of(std::uint32_t kind) {
  switch (kind) {
    case format::kLongDefineFunction:
    case format::kLongTime:
    case format::kLongMark: return format::kWideHeads;
    case format::kLongNested: return format::kNestedHeads;
    case format::kLongDefinePair:
    case format::kLongOff: return 2 * format::kWideHeads;
    // No known kind may need zero heads, because check_long_word() takes 0 for "unknown" before it
    // compares counts.
    default: return 0;
  }
}

std::optional<Fault> wrong_heads(std::uint32_t count, std::uint32_t expected, std::uint64_t offset) {
  if (count == expected) return std::nullopt;
  return Fault{offset, "long record has " + std::to_string(count) + " parts, expected " + std::to_string(expected)};
}

bool is_kind(std::uint32_t argument) { return argument < static_cast<std::uint32_t>(probes::kKindCount); }

}  // namespace

// The order of the checks matters: the head count is settled first, so that the loop over the tops
// and the Mark's wide_value() read only heads that this record brought.
std::optional<Fault> check_long_word(std::uint32_t word, const std::uint32_t* heads, std::uint32_t count,
                                     std::uint64_t offset) {
  const std::uint32_t kind = long_kind(word);
  const std::uint32_t argument = long_argument(word);
  const std::uint32_t expected = heads_of(kind);
  if (expected == 0) return Fault{offset, "unknown long record kind " + std::to_string(kind)};
  if (auto fault = wrong_heads(count, expected, offset)) return fault;
  // Visits the last head of each wide value: of a pair's six heads, those at index 2 and 5.
  for (std::uint32_t top = format::kWideHeads - 1; top < count; top += format::kWideHeads) {
    if (heads[top] >= kWideTopLimit) {
      // The heads stand directly before the long word, so the fault points at the head itself: top
      // 2 of 6 lies four words before offset.
      return Fault{offset - format::kWordSize * (count - top),
                   "the last part of a 64-bit value holds " + std::to_string(heads[top]) + ", more than 4 bits"};
    }
  }
  switch (kind) {
    case format::kLongDefineFunction:
      if (argument >= format::kIdCount) {
        return Fault{offset, "function id " + std::to_string(argument) + " out of range"};
      }
      break;
    case format::kLongDefinePair:
      if (argument >= format::kIdCount) return Fault{offset, "pair id " + std::to_string(argument) + " out of range"};
      break;
    case format::kLongNested:
      if (!is_kind(argument)) return Fault{offset, "nested event of unknown kind " + std::to_string(argument)};
      break;
    case format::kLongOff:
      // Clearing the known flag must leave nothing; a leftover bit is a fault, not ignored.
      if ((argument & ~format::kOffPreempted) != 0) {
        return Fault{offset, "time off the processor with unknown flags " + std::to_string(argument)};
      }
      break;
    case format::kLongMark: {
      if ((argument & ~format::kMarkAsyncEntry) != 0) {
        return Fault{offset, "mark with unknown flags " + std::to_string(argument)};
      }
      // The count travels as a 64-bit value but must fit in 32 bits.
      const std::uint64_t live = wide_value(heads);
      if (live > UINT32_MAX) return Fault{offset, "mark counts " + std::to_string(live) + " live activations"};
      break;
    }
  }
  return std::nullopt;
}

// Unlike check_long_word(), this sees only how many heads came before, not what they hold.
std::optional<Fault> check_long_slot(std::uint32_t word1, std::uint32_t count, std::uint64_t offset) {
  namespace v4 = format::v4;
  const std::uint32_t kind = long_kind(word1);
  const std::uint32_t argument = long_argument(word1);
  switch (kind) {
    case v4::kLongDefine:
      if (auto fault = wrong_heads(count, 1, offset)) return fault;
      // The mask is itself a valid id, whereas version 5 compares with a count, which is not.
      if (argument > v4::kIdMask) return Fault{offset, "id " + std::to_string(argument) + " out of range"};
      return std::nullopt;
    case format::kLongTime: return wrong_heads(count, 1, offset);
    case format::kLongNested:
      if (auto fault = wrong_heads(count, v4::kNestedHeads, offset)) return fault;
      if (!is_kind(argument)) return Fault{offset, "nested event of unknown kind " + std::to_string(argument)};
      return std::nullopt;
    case format::kLongMark:
      // A Mark takes no heads in a slot, so a head left pending before it is a fault.
      if (auto fault = wrong_heads(count, 0, offset)) return fault;
      if ((argument & ~format::kMarkAsyncEntry) != 0) {
        return Fault{offset, "mark with unknown flags " + std::to_string(argument)};
      }
      return std::nullopt;
    default: return Fault{offset, "unknown long record kind " + std::to_string(kind)};
  }
}

}  // namespace ombrel::trace::records
