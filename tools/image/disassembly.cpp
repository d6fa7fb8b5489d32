#include "disassembly.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace ombrel::image {
namespace {

// The ids are tested before the groups because capstone puts jmp in the jump group too; testing
// the group first would report it as conditional. What reaches the loop and is in that group is a
// jump such as je.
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

// The instruction's address and size must already be set, since end() is the base for operands
// relative to the instruction pointer.
Operand operand_of(const cs_x86_op& op, const Instruction& instruction, std::uint64_t mask) {
  Operand operand;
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
      // The processor counts from the next instruction: 6 bytes at 0x1000 with displacement 0x20
      // name 0x1026.
      operand.absolute = (instruction.end() + static_cast<std::uint64_t>(op.mem.disp)) & mask;
    } else if (op.mem.base == X86_REG_INVALID && op.mem.index == X86_REG_INVALID &&
               op.mem.segment == X86_REG_INVALID) {
      // With an fs or gs override the displacement is only an offset from that segment's base, so
      // such an operand keeps `absolute` unset.
      operand.absolute = static_cast<std::uint64_t>(op.mem.disp) & mask;
    }
  }
  return operand;
}

}  // namespace

// The family number is also the bit that decode() sets in Instruction::written. Registers outside
// the table, such as the flags or xmm0, give -1 and must not be used as a shift.
int register_family(unsigned reg) {
  static const std::vector<std::pair<int, std::vector<unsigned>>> families = {
      {0, {X86_REG_RAX, X86_REG_EAX, X86_REG_AX, X86_REG_AL, X86_REG_AH}},
      {1, {X86_REG_RCX, X86_REG_ECX, X86_REG_CX, X86_REG_CL, X86_REG_CH}},
      {2, {X86_REG_RDX, X86_REG_EDX, X86_REG_DX, X86_REG_DL, X86_REG_DH}},
      {3, {X86_REG_RBX, X86_REG_EBX, X86_REG_BX, X86_REG_BL, X86_REG_BH}},
      {4, {X86_REG_RSP, X86_REG_ESP, X86_REG_SP, X86_REG_SPL}},
      {5, {X86_REG_RBP, X86_REG_EBP, X86_REG_BP, X86_REG_BPL}},
      {6, {X86_REG_RSI, X86_REG_ESI, X86_REG_SI, X86_REG_SIL}},
      {7, {X86_REG_RDI, X86_REG_EDI, X86_REG_DI, X86_REG_DIL}},
      {8, {X86_REG_R8, X86_REG_R8D, X86_REG_R8W, X86_REG_R8B}},
      {9, {X86_REG_R9, X86_REG_R9D, X86_REG_R9W, X86_REG_R9B}},
      {10, {X86_REG_R10, X86_REG_R10D, X86_REG_R10W, X86_REG_R10B}},
      {11, {X86_REG_R11, X86_REG_R11D, X86_REG_R11W, X86_REG_R11B}},
      {12, {X86_REG_R12, X86_REG_R12D, X86_REG_R12W, X86_REG_R12B}},
      {13, {X86_REG_R13, X86_REG_R13D, X86_REG_R13W, X86_REG_R13B}},
      {14, {X86_REG_R14, X86_REG_R14D, X86_REG_R14W, X86_REG_R14B}},
      {15, {X86_REG_R15, X86_REG_R15D, X86_REG_R15W, X86_REG_R15B}}};
  for (const auto& [family, members] : families) {
    for (const unsigned member : members) {
      if (member == reg) return family;
    }
  }
  return -1;
}

// Registers compare by capstone number, not by family, so eax and rax differ.
bool Operand::same_target(const Operand& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::None: return true;
    case Kind::Register: return reg == other.reg;
    case Kind::Immediate: return immediate == other.immediate;
    case Kind::Memory:
      if (size != other.size || segment != other.segment) return false;
      // Two instructions reach one slot with different displacements, so once either address is
      // resolved the encoded parts are ignored. If only one is resolved, the operands differ.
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
  // cs_close takes a pointer to a csh and clears what it points at, hence the local copy.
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
  // Capstone sign-extends values to 64 bits; on i386 the mask turns -16 into 0xfffffff0, an
  // address that can be compared.
  const std::uint64_t mask = architecture_ == Architecture::i386 ? 0xffffffffu : ~std::uint64_t{0};
  while (size > 0) {
    // A successful call moves code, size and at past the instruction; a failed one leaves at on
    // the offending byte. The sweep stops there and keeps what it decoded before. insn is reused
    // each round, so everything kept is copied out of it.
    if (!cs_disasm_iter(handle_, &code, &size, &at, insn)) {
      out.undecodable = at;
      break;
    }
    Instruction instruction;
    instruction.address = insn->address;
    instruction.size = insn->size;
    instruction.kind = kind_of(*insn);
    instruction.text = std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str;
    instruction.id = insn->id;
    const cs_x86& x86 = insn->detail->x86;
    for (std::uint8_t i = 0; i < x86.op_count; ++i) instruction.operands.push_back(operand_of(x86.operands[i], instruction, mask));
    // Return is left out because the immediate of "ret 8" is a stack adjustment, and direct()
    // would take it for a target.
    if (instruction.kind != InstructionKind::Other && instruction.kind != InstructionKind::Return &&
        !instruction.operands.empty()) {
      instruction.operand = instruction.operands[0];
    }
    cs_regs read{}, written{};
    std::uint8_t read_count = 0, written_count = 0;
    // Implicit writes count as well: a push changes rsp, which sets bit 4.
    if (cs_regs_access(handle_, insn, read, &read_count, written, &written_count) == CS_ERR_OK) {
      for (std::uint8_t i = 0; i < written_count; ++i) {
        if (const int family = register_family(written[i]); family >= 0) instruction.written |= 1u << family;
      }
    } else {
      instruction.written = ~0u;  // unknown: anything may change
    }
    out.instructions.push_back(std::move(instruction));
  }
  cs_free(insn, 1);
  return out;
}

}  // namespace ombrel::image
