/*
 * Formats through a 24-byte stack buffer, of which an unpadded 64-bit value needs at most 19.
 */
#include "hex.h"

#include <cstdio>

namespace ombrel {

std::string hex(std::uint64_t value, unsigned digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", static_cast<int>(digits), static_cast<unsigned long long>(value));
  return text;
}

}  // namespace ombrel
