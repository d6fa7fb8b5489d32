// Addresses in messages and tables: "0x" and lower-case hex digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ombrel {

// At least `digits` digits, zero-padded (0: as many as the value needs).
std::string hex(std::uint64_t value, unsigned digits = 0);

// Each byte as two lower-case hex digits, without "0x": how build ids are spelled.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace ombrel
