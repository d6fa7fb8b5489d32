// Machine instructions as the placement rules need them: what kind of control
// transfer each one is and the one operand that names its target or what it
// pushes. Decoding is capstone's; nothing here knows about probes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image.h"

namespace ombrel::image {

enum class InstructionKind { Other, Push, Call, Jump, ConditionalJump, Return };

struct Operand {
  enum class Kind { None, Register, Immediate, Memory };
  Kind kind = Kind::None;
  unsigned size = 0;           // bytes the operand reads
  unsigned reg = 0;            // Register: capstone's register number
  std::uint64_t immediate = 0;  // Immediate, and a direct branch's target
  // Memory: segment, base, index, scale and displacement as encoded. A
  // memory operand that names a fixed address (absolute, or relative to the
  // instruction pointer) has it resolved in `absolute`, so that two
  // instructions at different places naming the same slot compare equal.
  unsigned segment = 0, base = 0, index = 0;
  int scale = 1;
  std::int64_t displacement = 0;
  std::optional<std::uint64_t> absolute;

  bool same_target(const Operand& other) const;
  std::string text() const;  // for messages
};

struct Instruction {
  std::uint64_t address = 0;
  unsigned size = 0;
  InstructionKind kind = InstructionKind::Other;
  unsigned id = 0;  // capstone's instruction id (X86_INS_...)
  Operand operand;  // the pushed value or the branch target
  std::vector<Operand> operands;  // every operand, destination first
  std::uint32_t written = 0;      // general-register families it writes, one bit per register_family()
  std::string text;  // mnemonic and operands, for messages
  std::uint64_t end() const { return address + size; }
  bool direct() const { return operand.kind == Operand::Kind::Immediate; }
};

struct Decoded {
  std::vector<Instruction> instructions;
  std::optional<std::uint64_t> undecodable;  // the first address capstone could not decode
};

// The general register family of a capstone register (eax, ax and al are
// all rax's: 0), 0 to 15, or -1 for any other register.
int register_family(unsigned reg);

class Disassembler {
 public:
  explicit Disassembler(Architecture architecture);
  ~Disassembler();
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;

  // Linear sweep of [address, address + bytes.size()).
  Decoded decode(std::span<const std::uint8_t> bytes, std::uint64_t address) const;
  std::string register_name(unsigned reg) const;

 private:
  Architecture architecture_;
  std::size_t handle_ = 0;
};

}  // namespace ombrel::image
