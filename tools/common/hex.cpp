/*
 * Formats numbers and bytes as lower-case hex text.
 */
#include "hex.h"

#include <cstdio>

namespace ombrel {

std::string hex(std::uint64_t value, unsigned digits) {
  // Holds "0x", a 64-bit value's 16 digits and the NUL; snprintf cuts off whatever a larger width
  // would add.
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", static_cast<int>(digits), static_cast<unsigned long long>(value));
  return text;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xf]);
  }
  return text;
}

}  // namespace ombrel
