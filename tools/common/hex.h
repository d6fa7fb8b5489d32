// Addresses in messages and tables: "0x" and lower-case hex digits.
#pragma once

#include <cstdint>
#include <string>

namespace ombrel {

// At least `digits` digits, zero-padded (0: as many as the value needs).
std::string hex(std::uint64_t value, unsigned digits = 0);

}  // namespace ombrel
