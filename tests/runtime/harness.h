// The register harness: assembly that loads every register with a pattern,
// calls one probe with its arguments pushed, and stores every register after.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One call. The layout is the same on both architectures (every scalar in an
// 8-byte field) because the assembly addresses it by fixed offsets.
struct HarnessFrame {
  std::uint64_t probe;        // 0: the entry point to call
  std::uint64_t arguments;    // 8: 1 or 2
  std::uint64_t function;     // 16
  std::uint64_t destination;  // 24
  std::uint64_t use_avx;      // 32: load and store whole ymm registers
  std::uint64_t misalign;     // 40: bytes taken off the stack before the pushes
  std::uint64_t sp_at_call;   // 48: written: the stack pointer at the call
  std::uint64_t gpr_in[16];   // 56: by register number: ax cx dx bx sp bp si di r8-r15
  std::uint64_t gpr_out[16];  // 184
  std::uint32_t mxcsr_in;     // 312
  std::uint32_t mxcsr_out;    // 316
  std::uint16_t fcw_in;       // 320: x87 control word
  std::uint16_t fcw_out;      // 322
  std::uint32_t reserved;     // 324
  std::uint64_t x87_in;       // 328: a double's bits, left on the x87 stack
  std::uint64_t x87_out;      // 336
  std::uint64_t padding;      // 344
  std::uint8_t vector_in[16][32];   // 352
  std::uint8_t vector_out[16][32];  // 864
};

void harness_call_probe(HarnessFrame* frame);

// A plain probe call with nothing checked; safe in a signal handler.
void harness_plain_call(std::uintptr_t probe, std::uintptr_t arguments, std::uintptr_t function,
                        std::uintptr_t destination);
}

static_assert(offsetof(HarnessFrame, gpr_in) == 56);
static_assert(offsetof(HarnessFrame, gpr_out) == 184);
static_assert(offsetof(HarnessFrame, mxcsr_in) == 312);
static_assert(offsetof(HarnessFrame, fcw_in) == 320);
static_assert(offsetof(HarnessFrame, x87_in) == 328);
static_assert(offsetof(HarnessFrame, vector_in) == 352);
static_assert(offsetof(HarnessFrame, vector_out) == 864);

namespace harness {

// What the architecture has: general registers (the stack pointer among
// them, at kStackPointer) and vector registers.
inline constexpr int kGeneralRegisters = sizeof(void*) == 8 ? 16 : 8;
inline constexpr int kVectorRegisters = sizeof(void*) == 8 ? 16 : 8;
inline constexpr int kStackPointer = 4;
inline constexpr const char* kRegisterNames64[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                                   "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
inline constexpr const char* kRegisterNames32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
inline const char* register_name(int i) { return sizeof(void*) == 8 ? kRegisterNames64[i] : kRegisterNames32[i]; }

}  // namespace harness
