/*
 * Tries to prove that each indirect jump of a function lands inside it, by finding the jump table
 * behind it. For each such jump prove() locates the table through table_read() or register_read(),
 * gets its length from entries() and checks each target. Two analyses support this: a walk back
 * along the only path into an instruction, and a forward data flow of table addresses in
 * registers. Proven targets become edges of the graph and may invalidate earlier facts, so run()
 * repeats the work, within a limit on rounds. A failed jump is reported with its reason.
 */
#include "indirect_jumps.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <optional>

namespace image {
namespace {

// One bit per register family, tested as `1u << family`. A family whose bit is missing is taken to
// keep its value across a call.
constexpr std::uint32_t kCallerSaved64 = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 6) | (1u << 7) | (1u << 8) |
                                         (1u << 9) | (1u << 10) | (1u << 11);
constexpr std::uint32_t kCallerSaved32 = (1u << 0) | (1u << 1) | (1u << 2);

// A table read: where the table is, how wide its entries are, whether each
// is an offset from the table's address, and the register that indexes it.
struct TableRead {
  std::uint64_t table = 0;
  // Decides both the entry width and the decoding: 4-byte signed offsets if true, otherwise
  // pointer-sized slots.
  bool relative = false;
  int index = -1;      // register family, or -1
  // The search for a bound check starts here and not at the jump, since the index register may be
  // overwritten by the read itself.
  std::size_t at = 0;  // node of the reading instruction
  std::string how;
};

// Instructions are numbered across all parts of the function, and these node numbers index the
// vectors below. The object keeps pointers into `code` and a reference to the image, so both must
// outlive it.
class Prover {
 public:
  Prover(const Image& image, const FunctionCode& code) : image_(image), code_(code) {
    for (const auto& part : code.parts) {
      for (std::size_t i = 0; i < part.size(); ++i) {
        node_of_[part[i].address] = nodes_.size();
        nodes_.push_back(&part[i]);
        // False for the last instruction of a part: the next node then belongs to another part,
        // and control does not fall into it.
        falls_.push_back(i + 1 < part.size());
      }
    }
  }

  JumpFindings run() {
    JumpFindings findings;
    // Edges out of proven jumps are added as they are proven, and the
    // analysis runs again until nothing more is proven.
    for (int round = 0; round < 8; ++round) {
      // Both the cached data flow and the predecessor counts depend on the edges, so they are
      // rebuilt before any jump is looked at again.
      analysed_.clear();
      compute_predecessors();
      // Earlier verdicts are dropped, because a new edge can bring in a path on which a register
      // holds something else. Each jump has to be proven again on the larger graph.
      findings = JumpFindings{};
      bool grew = false;
      for (std::size_t n = 0; n < nodes_.size(); ++n) {
        const Instruction& insn = *nodes_[n];
        if (insn.kind != InstructionKind::Jump || insn.direct()) continue;
        std::string seen;
        const auto targets = prove(n, seen);
        if (!targets) {
          findings.unproven[insn.address] = seen;
          continue;
        }
        findings.inside[insn.address] = seen;
        auto& known = jump_targets_[n];
        // Edges are only ever added, even if a later round no longer proves the jump. The lookup
        // cannot fail, as prove() returns only targets that are nodes.
        for (const auto target : *targets) grew |= known.insert(node_of_.at(target)).second;
      }
      if (!grew) break;
    }
    return findings;
  }

 private:
  // True only for the start of a known instruction, so a target in the middle of one is refused.
  // The function's own start does not count as inside.
  bool inside(std::uint64_t address) const { return address != code_.start && node_of_.count(address) > 0; }

  // A direct jump that leaves the function gets no edge, and an indirect one has none until it is
  // proven. Calls and conditional jumps also continue with the next node.
  std::vector<std::size_t> successors(std::size_t n) const {
    const Instruction& insn = *nodes_[n];
    std::vector<std::size_t> next;
    if (insn.kind == InstructionKind::Return) return next;
    if ((insn.kind == InstructionKind::Jump || insn.kind == InstructionKind::ConditionalJump) && insn.direct() &&
        inside(insn.operand.immediate)) {
      next.push_back(node_of_.at(insn.operand.immediate));
    }
    if (insn.kind == InstructionKind::Jump && !insn.direct()) {
      if (const auto found = jump_targets_.find(n); found != jump_targets_.end())
        next.insert(next.end(), found->second.begin(), found->second.end());
    }
    if (insn.kind != InstructionKind::Jump && falls_[n]) next.push_back(n + 1);
    return next;
  }

  void compute_predecessors() {
    predecessors_.assign(nodes_.size(), 0);
    for (std::size_t n = 0; n < nodes_.size(); ++n)
      for (const auto next : successors(n)) ++predecessors_[next];
    // Control can arrive at an entry from elsewhere. Adding two keeps its count from ever being
    // one, so straight_predecessor() stops there.
    for (const auto entry : code_.entries)
      if (const auto found = node_of_.find(entry); found != node_of_.end()) predecessors_[found->second] += 2;
  }

  // The node before n on the only path into n.
  std::optional<std::size_t> straight_predecessor(std::size_t n) const {
    // The single incoming edge must be the fall-through from the node before. If a conditional
    // jump targets the very next instruction, that node counts two edges and is refused.
    if (n == 0 || !falls_[n - 1] || predecessors_[n] != 1) return std::nullopt;
    const Instruction& previous = *nodes_[n - 1];
    if (previous.kind == InstructionKind::Jump || previous.kind == InstructionKind::Return) return std::nullopt;
    return n - 1;
  }

  std::uint32_t clobbered(std::size_t n) const {
    const Instruction& insn = *nodes_[n];
    std::uint32_t mask = insn.written;
    // A call also loses the caller-saved registers, which its own written mask need not show.
    // Calls listed in probe_calls are exempt and count only with what they write themselves.
    if (insn.kind == InstructionKind::Call && !code_.probe_calls.count(insn.address))
      mask |= image_.architecture() == Architecture::i386 ? kCallerSaved32 : kCallerSaved64;
    return mask;
  }

  // An address in data that nothing writes once the program runs.
  bool read_only_data(std::uint64_t address) const {
    // Sections named .data.rel.ro are marked writable for the loader's relocations and become
    // read-only afterwards, so tables there are accepted.
    const Section* section = image_.section_at(address);
    return section != nullptr && !section->executable &&
           (!section->writable || section->name.starts_with(".data.rel.ro"));
  }

  // `lea reg, [rip + T]`, `lea reg, [T]` or `mov reg, T`, T in read-only data.
  std::optional<std::uint64_t> loads_address(const Instruction& insn, int family) const {
    if (insn.operands.size() != 2 || insn.operands[0].kind != Operand::Kind::Register ||
        register_family(insn.operands[0].reg) != family)
      return std::nullopt;
    const Operand& from = insn.operands[1];
    std::optional<std::uint64_t> address;
    if (insn.id == X86_INS_LEA && from.kind == Operand::Kind::Memory && from.absolute) address = from.absolute;
    if (insn.id == X86_INS_MOV && from.kind == Operand::Kind::Immediate) address = from.immediate;
    // Any other constant is treated as no address at all, so analyse() tracks only values that
    // could be a table.
    if (address && read_only_data(*address)) return address;
    return std::nullopt;
  }

  // The table address `family` holds before node n on every path, or none.
  std::optional<std::uint64_t> address_in(int family, std::size_t n) {
    // Computed on first use for each register family and kept until run() clears it for the next
    // round.
    auto& in = analysed_[family];
    if (in.empty()) in = analyse(family);
    return in[n].reached ? in[n].address : std::nullopt;
  }

  // Three states: not reached, reached with one known address, and reached with no single address.
  struct Value {
    bool reached = false;
    std::optional<std::uint64_t> address;
    bool operator==(const Value&) const = default;
  };

  // Forward data flow over the graph for one register family; the result is the state before each
  // node. A state can only go from unreached to an address to none, so a node changes at most
  // twice and the loop ends even if the code has cycles.
  std::vector<Value> analyse(int family) const {
    std::vector<Value> in(nodes_.size());
    std::vector<std::size_t> work;
    const auto join_into = [&](std::size_t n, const Value& value) {
      Value joined = value;
      // Paths that disagree leave no address: 0x2000 from one side and 0x3000 from the other give
      // none, and no later path can restore it.
      if (in[n].reached) joined = in[n].address == value.address ? in[n] : Value{true, std::nullopt};
      if (joined == in[n]) return;
      in[n] = joined;
      work.push_back(n);
    };
    // Nothing is known about registers at the function's beginning, nor at its other entries.
    if (!nodes_.empty()) join_into(0, Value{true, std::nullopt});
    for (const auto entry : code_.entries)
      if (const auto found = node_of_.find(entry); found != node_of_.end()) join_into(found->second, {true, std::nullopt});
    while (!work.empty()) {
      const std::size_t n = work.back();
      work.pop_back();
      Value out = in[n];
      // The load is tested first, because it also writes the register and would otherwise count as
      // a clobber.
      if (const auto address = loads_address(*nodes_[n], family)) out.address = address;
      else if (clobbered(n) & (1u << family)) out.address.reset();
      for (const auto next : successors(n)) join_into(next, out);
    }
    return in;
  }

  std::string text(std::size_t n) const { return "'" + nodes_[n]->text + "'"; }

  // A memory operand that reads a table entry, at node n.
  std::optional<TableRead> table_read(const Operand& memory, std::size_t n, std::string& seen) {
    // Two forms are accepted: a constant table address with an index register, and a base register
    // with no displacement that is known to hold a table's address. `seen` receives the reason for
    // a refusal.
    if (memory.kind != Operand::Kind::Memory) return std::nullopt;
    const int index = memory.index == X86_REG_INVALID ? -1 : register_family(memory.index);
    if (memory.base == X86_REG_INVALID && memory.index != X86_REG_INVALID && memory.segment == X86_REG_INVALID) {
      // The displacement is signed, so on i386 -0x1000 has to be cut to 0xfffff000 to match a
      // section address.
      const auto table = static_cast<std::uint64_t>(memory.displacement) &
                         (image_.architecture() == Architecture::i386 ? 0xffffffffu : ~std::uint64_t{0});
      if (!read_only_data(table)) {
        seen = text(n) + " reads " + hex(table) + ", which is not read-only data";
        return std::nullopt;
      }
      return TableRead{table, false, index, n, text(n) + " reads the table at " + hex(table)};
    }
    if (memory.base != X86_REG_INVALID && memory.base != X86_REG_RIP && memory.displacement == 0) {
      const int base = register_family(memory.base);
      if (const auto table = address_in(base, n))
        return TableRead{*table, false, index, n, text(n) + " reads the table at " + hex(*table) +
                                                       ", whose address its base register holds on every path"};
      seen = "the base register of " + text(n) + " holds no one table's address on every path";
      return std::nullopt;
    }
    seen = text(n) + " reads no table";
    return std::nullopt;
  }

  // The instruction before n that last set `family`, on the only path.
  std::optional<std::size_t> definition(int family, std::size_t n) const {
    // Stops at the first instruction that may change the register, calls included. A join of paths
    // ends the walk without a result.
    for (auto at = straight_predecessor(n); at; at = straight_predecessor(*at)) {
      if (clobbered(*at) & (1u << family)) return at;
    }
    return std::nullopt;
  }

  // Where the register a jump goes through got its value.
  std::optional<TableRead> register_read(int family, std::size_t n, std::string& seen, int depth = 0) {
    // Follows the register back through up to four plain copies to the load that filled it. Each
    // step continues from the defining instruction, so a later change to the copied register does
    // not matter.
    const auto def = definition(family, n);
    if (!def) {
      seen = "its register is set before a join of paths";
      return std::nullopt;
    }
    const Instruction& insn = *nodes_[*def];
    const auto& ops = insn.operands;
    if (ops.size() == 2 && depth < 4) {
      // A narrower load would not supply the whole target address, so it is not taken for a table
      // entry.
      if (insn.id == X86_INS_MOV && ops[1].kind == Operand::Kind::Memory && ops[1].size == image_.pointer_size())
        return table_read(ops[1], *def, seen);
      if (insn.id == X86_INS_MOV && ops[1].kind == Operand::Kind::Register)
        return register_read(register_family(ops[1].reg), *def, seen, depth + 1);
      if (insn.id == X86_INS_ADD && ops[1].kind == Operand::Kind::Register) {
        // Matches `movsxd r, dword [T + index*4]; add r, base; jmp r`. The base must hold a table
        // address before the addition, and the offset must be the last value set in the
        // destination register.
        const auto base = address_in(register_family(ops[1].reg), *def);
        const auto offset = definition(family, *def);
        if (base && offset && nodes_[*offset]->id == X86_INS_MOVSXD && nodes_[*offset]->operands.size() == 2 &&
            nodes_[*offset]->operands[1].size == 4) {
          auto read = table_read(nodes_[*offset]->operands[1], *offset, seen);
          // The offsets count from the table itself, so the address added has to be that of the
          // table they were read from.
          if (read && read->table == *base) {
            read->relative = true;
            read->how += ", and " + text(*def) + " adds the table's address";
            return read;
          }
        }
        seen = text(*def) + " adds what was not traced to one table's entry and address";
        return std::nullopt;
      }
    }
    seen = "its register is set by " + text(*def);
    return std::nullopt;
  }

  // How many entries the table has: the data symbol that names it, or the
  // bound check on the index (`cmp index, N; ja default`) on the only path
  // into the read.
  std::optional<std::uint64_t> entries(const TableRead& read, unsigned width, std::string& how) const {
    // The symbol must start exactly at the table; one that merely covers the address would give
    // the wrong number of entries. A 48-byte object with 8-byte entries gives 6.
    if (const auto object = image_.data_object_at(read.table); object && object->address == read.table) {
      how = "the data symbol " + object->name + " gives its size";
      return object->size / width;
    }
    if (read.index < 0) return std::nullopt;
    for (auto at = straight_predecessor(read.at); at; at = straight_predecessor(*at)) {
      const Instruction& insn = *nodes_[*at];
      // Other conditional jumps are passed over. Being on the straight path means that this one
      // was not taken, so the index is within the bound.
      if (insn.kind == InstructionKind::ConditionalJump && (insn.id == X86_INS_JA || insn.id == X86_INS_JAE)) {
        const auto compare = straight_predecessor(*at);
        if (!compare) return std::nullopt;
        const Instruction& cmp = *nodes_[*compare];
        if (cmp.id != X86_INS_CMP || cmp.operands.size() != 2 || cmp.operands[0].kind != Operand::Kind::Register ||
            register_family(cmp.operands[0].reg) != read.index || cmp.operands[1].kind != Operand::Kind::Immediate)
          return std::nullopt;
        how = "'" + cmp.text + "; " + insn.text + "' bounds its index";
        // `cmp index, 5; ja` lets 0 to 5 through, which is 6 entries; with `jae` it is 0 to 4,
        // which is 5.
        return cmp.operands[1].immediate + (insn.id == X86_INS_JA ? 1 : 0);
      }
      // Only a copy of the index onto itself (a zero extension) keeps the bound.
      if (clobbered(*at) & (1u << read.index)) {
        const auto& ops = insn.operands;
        const bool self_copy = insn.id == X86_INS_MOV && ops.size() == 2 && ops[0].kind == Operand::Kind::Register &&
                               ops[1].kind == Operand::Kind::Register && ops[0].reg == ops[1].reg;
        if (!self_copy) return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Returns the targets in table order, with repeats, or nothing as soon as one entry fails.
  // Either way `seen` explains the outcome.
  std::optional<std::vector<std::uint64_t>> prove(std::size_t n, std::string& seen) {
    const Instruction& jump = *nodes_[n];
    std::optional<TableRead> read;
    if (jump.operand.kind == Operand::Kind::Memory) {
      read = table_read(jump.operand, n, seen);
    } else if (jump.operand.kind == Operand::Kind::Register) {
      read = register_read(register_family(jump.operand.reg), n, seen);
    }
    if (!read) return std::nullopt;
    const unsigned width = read->relative ? 4 : image_.pointer_size();
    std::string bound;
    const auto count = entries(*read, width, bound);
    // Zero is refused because a table without entries would count as proven with nothing checked.
    // It also catches a bound that wraps when one is added. The upper limit keeps an implausible
    // size from driving the loop.
    if (!count || *count == 0 || *count > 65536) {
      seen = read->how + ", but nothing fixes how many entries it has";
      return std::nullopt;
    }
    std::vector<std::uint64_t> targets;
    for (std::uint64_t i = 0; i < *count; ++i) {
      const std::uint64_t at = read->table + i * width;
      std::optional<std::uint64_t> target;
      if (read->relative) {
        const auto word = image_.bytes_at(at, 4);
        if (word.size() == 4) {
          std::uint32_t value = 0;
          for (int b = 0; b < 4; ++b) value |= std::uint32_t{word[b]} << (8 * b);
          // The offset is sign-extended before it is added: a table at 0x2000 with the entry
          // 0xfffff100 (-0xf00) gives 0x1100.
          target = read->table + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
          if (image_.architecture() == Architecture::i386) *target &= 0xffffffffu;
        }
      } else if (const auto slot = image_.slot(at); slot && slot->kind == SlotValue::Kind::Address) {
        // Only an address inside the image will do. An import slot leaves the target unset, and
        // the entry is then refused below.
        target = slot->address;
      }
      if (!target || !inside(*target)) {
        seen = read->how + "; its entry " + std::to_string(i) + " (" + bound + ") " +
               (target ? "is " + hex(*target) + ", outside the function" : "is not fixed by the image");
        return std::nullopt;
      }
      targets.push_back(*target);
    }
    seen = read->how + "; " + std::to_string(*count) + " entries (" + bound + "), every one inside the function";
    return targets;
  }

  const Image& image_;
  const FunctionCode& code_;
  std::vector<const Instruction*> nodes_;
  std::vector<bool> falls_;  // the next node follows in the same part
  std::map<std::uint64_t, std::size_t> node_of_;
  // Proven targets by the jump's node. This outlives a round, unlike the predecessor counts and
  // the cached data flow.
  std::map<std::size_t, std::set<std::size_t>> jump_targets_;
  std::vector<unsigned> predecessors_;
  std::map<int, std::vector<Value>> analysed_;
};

}  // namespace

JumpFindings prove_inside_jumps(const Image& image, const FunctionCode& code) { return Prover(image, code).run(); }

}  // namespace image
