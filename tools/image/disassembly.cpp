#include "disassembly.h"

#include <capstone/capstone.h>

#include <cstdio>

namespace image {
namespace {

InstructionKind kind_of(const cs_insn& insn) {
  switch (insn.id) {
    case X86_INS_PUSH: return InstructionKind::Push;
    case X86_INS_CALL: return InstructionKind::Call;
    case X86_INS_JMP: return InstructionKind::Jump;
    case X86_INS_RET: return InstructionKind::Return;
    default: break;
  }
  for (std::uint8_t i = 0; i < insn.detail->groups_count; ++i) {
    if (insn.detail->groups[i] == CS_GRP_JUMP) return InstructionKind::ConditionalJump;
  }
  return InstructionKind::Other;
}

}  // namespace

bool Operand::same_target(const Operand& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::None: return true;
    case Kind::Register: return reg == other.reg;
    case Kind::Immediate: return immediate == other.immediate;
    case Kind::Memory:
      if (size != other.size || segment != other.segment) return false;
      if (absolute || other.absolute) return absolute == other.absolute;
      return base == other.base && index == other.index && scale == other.scale &&
             displacement == other.displacement;
  }
  return false;
}

std::string Operand::text() const {
  switch (kind) {
    case Kind::None: return "nothing";
    case Kind::Register: return "a register";
    case Kind::Immediate: return hex(immediate);
    case Kind::Memory: return absolute ? "[" + hex(*absolute) + "]" : "a memory operand";
  }
  return "";
}

Disassembler::Disassembler(Architecture architecture) : architecture_(architecture) {
  csh handle = 0;
  if (cs_open(CS_ARCH_X86, architecture == Architecture::i386 ? CS_MODE_32 : CS_MODE_64, &handle) != CS_ERR_OK) {
    throw ImageError("cannot start the disassembler 'capstone': cs_open failed");
  }
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  handle_ = handle;
}

Disassembler::~Disassembler() {
  csh handle = handle_;
  cs_close(&handle);
}

std::string Disassembler::register_name(unsigned reg) const {
  const char* name = cs_reg_name(handle_, reg);
  return name ? name : "?";
}

Decoded Disassembler::decode(std::span<const std::uint8_t> bytes, std::uint64_t address) const {
  Decoded out;
  cs_insn* insn = cs_malloc(handle_);
  const std::uint8_t* code = bytes.data();
  std::size_t size = bytes.size();
  std::uint64_t at = address;
  const std::uint64_t mask = architecture_ == Architecture::i386 ? 0xffffffffu : ~std::uint64_t{0};
  while (size > 0) {
    if (!cs_disasm_iter(handle_, &code, &size, &at, insn)) {
      out.undecodable = at;
      break;
    }
    Instruction instruction;
    instruction.address = insn->address;
    instruction.size = insn->size;
    instruction.kind = kind_of(*insn);
    instruction.text = std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str;
    const cs_x86& x86 = insn->detail->x86;
    if (instruction.kind != InstructionKind::Other && instruction.kind != InstructionKind::Return &&
        x86.op_count >= 1) {
      const cs_x86_op& op = x86.operands[0];
      Operand& operand = instruction.operand;
      operand.size = op.size;
      if (op.type == X86_OP_REG) {
        operand.kind = Operand::Kind::Register;
        operand.reg = op.reg;
      } else if (op.type == X86_OP_IMM) {
        operand.kind = Operand::Kind::Immediate;
        operand.immediate = static_cast<std::uint64_t>(op.imm) & mask;
      } else if (op.type == X86_OP_MEM) {
        operand.kind = Operand::Kind::Memory;
        operand.segment = op.mem.segment;
        operand.base = op.mem.base;
        operand.index = op.mem.index;
        operand.scale = op.mem.scale;
        operand.displacement = op.mem.disp;
        if (op.mem.base == X86_REG_RIP && op.mem.index == X86_REG_INVALID) {
          operand.absolute = (instruction.end() + static_cast<std::uint64_t>(op.mem.disp)) & mask;
        } else if (op.mem.base == X86_REG_INVALID && op.mem.index == X86_REG_INVALID &&
                   op.mem.segment == X86_REG_INVALID) {
          operand.absolute = static_cast<std::uint64_t>(op.mem.disp) & mask;
        }
      }
    }
    out.instructions.push_back(std::move(instruction));
  }
  cs_free(insn, 1);
  return out;
}

}  // namespace image
