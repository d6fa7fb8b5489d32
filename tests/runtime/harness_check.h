// Frames for the register harness and their check, shared by the Linux
// register test and the Windows register check (tests/windows).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "harness.h"
#include "probe_table.h"

namespace harness {

// A frame that loads every register with a pattern of its own, distinct in
// every byte and per register, varied by `seed`.
inline HarnessFrame make_frame(const event_pattern::ProbeInfo& probe, std::uint64_t seed, std::uint64_t misalign,
                               bool avx, std::uintptr_t function, std::uintptr_t destination) {
  HarnessFrame frame{};
  frame.probe = reinterpret_cast<std::uintptr_t>(probe.entry);
  frame.arguments = static_cast<std::uint64_t>(probe.arguments);
  frame.function = function;
  frame.destination = destination;
  frame.use_avx = avx;
  frame.misalign = misalign;
  for (int r = 0; r < kGeneralRegisters; ++r) {
    // Truncated to the word size.
    const std::uint64_t pattern = (0x0101010101010101ull * static_cast<std::uint64_t>(r + 1)) ^ (seed * 0x9E3779B97F4A7C15ull);
    frame.gpr_in[r] = static_cast<std::uintptr_t>(pattern);
  }
  for (int v = 0; v < kVectorRegisters; ++v) {
    for (int b = 0; b < 32; ++b) frame.vector_in[v][b] = static_cast<std::uint8_t>(v * 32 + b + seed);
  }
  frame.mxcsr_in = 0x7F80;  // round toward zero, all exceptions masked
  frame.fcw_in = 0x0F7F;    // the same for x87, 64-bit precision
  frame.x87_in = std::bit_cast<std::uint64_t>(3.25 + static_cast<double>(seed));
  return frame;
}

// The first difference between what went in and what came out, or empty.
// The stack pointer comes back above the arguments the probe removed.
inline std::string difference(const HarnessFrame& f) {
  std::ostringstream out;
  const std::uint64_t word = sizeof(void*);
  for (int r = 0; r < kGeneralRegisters; ++r) {
    const std::uint64_t expected = r == kStackPointer ? f.sp_at_call + word * f.arguments : f.gpr_in[r];
    if (f.gpr_out[r] != expected) {
      out << register_name(r) << " is 0x" << std::hex << f.gpr_out[r] << ", was 0x" << expected;
      return out.str();
    }
  }
  const int vector_bytes = f.use_avx ? 32 : 16;
  for (int v = 0; v < kVectorRegisters; ++v) {
    if (std::memcmp(f.vector_in[v], f.vector_out[v], static_cast<std::size_t>(vector_bytes)) != 0) {
      out << (f.use_avx ? "ymm" : "xmm") << v << " changed";
      return out.str();
    }
  }
  if (f.x87_out != f.x87_in) return "the x87 value on the stack changed";
  if (f.mxcsr_out != f.mxcsr_in) return "MXCSR changed";
  if (f.fcw_out != f.fcw_in) return "the x87 control word changed";
  return {};
}

}  // namespace harness
