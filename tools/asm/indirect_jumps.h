// Where an indirect jump can go, proven from the assembly: a jump-table
// dispatch or a computed goto reads its target from a table of the
// function's own labels and stays inside the function; an indirect tail call
// reads it from anywhere else and leaves. What cannot be told apart is said
// so, with what was seen.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "program.h"

namespace ombrel::assembly {

struct JumpVerdict {
  enum class Kind {
    Inside,   // every possible target is a label of the jump's own function
    Leaves,   // no possible target is: a tail jump
    Unknown,  // the function's label addresses are taken, and the jump was not traced to a table
  } kind = Kind::Leaves;
  std::string how;  // Inside: the table and how the jump reads it; Unknown: what was seen
  std::string table;  // Inside: the data label of the table it reads, when it reads one
};

class IndirectJumps {
 public:
  explicit IndirectJumps(const Program& program) : program_(program) {}

  // `jump` is an instruction `jmp *operand` (register or memory, not a slot).
  JumpVerdict classify(const InstructionRef& jump) const;

  // Whether a call may change `reg` (a register family: "a", "r12").
  bool call_clobbers(const InstructionRef& call, const std::string& reg) const;

 private:
  const Program& program_;
  mutable std::vector<std::vector<InstructionRef>> by_function_;      // each function's instructions, in order
  mutable std::map<size_t, std::map<size_t, JumpVerdict>> verdicts_;  // function → jump statement → verdict
  mutable std::map<size_t, std::set<std::string>> written_;           // function → register families it may write
  const std::set<std::string>& written_by(size_t function) const;
  const std::vector<InstructionRef>& instructions_of(size_t function) const;
};

}  // namespace ombrel::assembly
