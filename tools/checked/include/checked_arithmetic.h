// Arithmetic on offsets and sizes read from a file. A value from a file is
// whatever its writer (or an attacker) put there, so `offset + size` may wrap
// and pass a bounds check it should fail. Every bounds check of the readers
// goes through these, which cannot wrap: a sum or product that does not fit
// 64 bits is nothing, and a range check compares by subtraction only after
// the subtraction is known not to wrap.
#pragma once

#include <cstdint>
#include <optional>

namespace ombrel::checked {

constexpr std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

constexpr std::optional<std::uint64_t> multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// Just past `count` records of `record_size` bytes from `offset`; nothing
// when that is beyond 64 bits.
constexpr std::optional<std::uint64_t> end_of(std::uint64_t offset, std::uint64_t count, std::uint64_t record_size = 1) {
  const auto size = multiply(count, record_size);
  return size ? add(offset, *size) : std::nullopt;
}

// Whether [offset, offset + size) lies inside [0, limit).
constexpr bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// Whether `count` records of `record_size` bytes from `offset` lie inside [0, limit).
constexpr bool fits(std::uint64_t offset, std::uint64_t count, std::uint64_t record_size, std::uint64_t limit) {
  const auto size = multiply(count, record_size);
  return size && fits(offset, *size, limit);
}

}  // namespace ombrel::checked
