#include "indirect_jumps.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace ombrel::image {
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
  bool inside(std::uint64_t address) const { return address != code_.start && node_of_.count(address) > 0; }
  // Clang gives the cases it proved cannot happen (every value of an enum
  // handled, __builtin_unreachable) a label with no code after it, at the
  // very end of the function: a table entry there is never taken.
  bool unreachable_case(std::uint64_t address) const {
    return std::any_of(code_.parts.begin(), code_.parts.end(),
                       [&](const auto& part) { return !part.empty() && part.back().end() == address; });
  }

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
    from_.assign(nodes_.size(), {});
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      for (const auto next : successors(n)) {
        ++predecessors_[next];
        from_[next].push_back(n);
      }
    }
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
    if (insn.kind == InstructionKind::Call && !code_.probe_calls.count(insn.address)) {
      // A direct call changes what its callee's code changes of the
      // caller-saved registers (g++ keeps values in the others across a call
      // it can see into, -fipa-ra); any other, all of them.
      const std::uint32_t caller_saved = image_.architecture() == Architecture::i386 ? kCallerSaved32 : kCallerSaved64;
      mask |= insn.direct() && code_.call_clobbers ? code_.call_clobbers(insn.operand.immediate) & caller_saved
                                                   : caller_saved;
    }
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

  // The entries a read may take, first and last: the data symbol that names
  // the table, or what the code before the read proves of its index.
  struct Span {
    std::uint64_t first = 0, last = 0;
  };
  std::optional<Span> entries(const TableRead& read, unsigned width, std::string& how) const {
    if (const auto object = image_.data_object_at(read.table); object && object->address == read.table) {
      how = "the data symbol " + object->name + " gives its size";
      if (object->size < width) return std::nullopt;
      return Span{0, object->size / width - 1};
    }
    if (read.index < 0) return std::nullopt;
    const auto range = index_range(read, how);
    if (!range) return std::nullopt;
    return Span{static_cast<std::uint64_t>(range->low), static_cast<std::uint64_t>(range->high)};
  }

  // The only way into n: the instruction before it, falling through, or a
  // conditional jump to it (taken) when nothing else leads there.
  struct Way {
    std::size_t node;
    bool taken;           // the way on is the node's branch, taken
    bool either = false;  // taken or not, both lead on: nothing is learnt of the flags
  };
  std::optional<Way> only_way_in(std::size_t n) const {
    if (const auto previous = straight_predecessor(n)) return Way{*previous, false};
    if (predecessors_[n] != 1 || from_[n].size() != 1) return std::nullopt;
    const Way way = way_from(from_[n].front(), n);
    if (!way.taken) return std::nullopt;
    return way;
  }

  // The way from predecessor p into n: falling through, a conditional
  // jump's branch taken, or both at once.
  Way way_from(std::size_t p, std::size_t n) const {
    const Instruction& insn = *nodes_[p];
    const bool falls_in = falls_[p] && p + 1 == n && insn.kind != InstructionKind::Jump;
    const bool jumps_in = insn.kind == InstructionKind::ConditionalJump && insn.direct() &&
                          insn.operand.immediate == nodes_[n]->address;
    return Way{p, jumps_in && !falls_in, falls_in && jumps_in};
  }

  struct Range {
    std::int64_t low = std::numeric_limits<std::int64_t>::min();
    std::int64_t high = std::numeric_limits<std::int64_t>::max();
  };

  // What a conditional jump says of the value its compare or test looked at,
  // on the path that goes on (the jump taken, or not): signed bounds, or
  // unsigned ones small enough to be signed ones too. `bits`: the operand's.
  static std::optional<Range> branch_bound(const Instruction& jump, bool taken, const Instruction& flags,
                                           unsigned bits) {
    const std::int64_t top = bits >= 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
    if (flags.id == X86_INS_TEST) {
      // test v, v: the sign flag is v's sign.
      if (flags.operands.size() != 2 || !flags.operands[0].same_target(flags.operands[1])) return std::nullopt;
      const bool negative = (jump.id == X86_INS_JS) == taken;
      if (jump.id != X86_INS_JS && jump.id != X86_INS_JNS) return std::nullopt;
      return negative ? Range{-top - 1, -1} : Range{0, top};
    }
    if (flags.id != X86_INS_CMP || flags.operands.size() != 2 || flags.operands[1].kind != Operand::Kind::Immediate)
      return std::nullopt;
    std::uint64_t raw = flags.operands[1].immediate;
    if (bits < 64) raw &= (std::uint64_t{1} << bits) - 1;
    // As a signed value of the operand's width.
    std::int64_t k = static_cast<std::int64_t>(raw);
    if (bits < 64 && (raw >> (bits - 1)) != 0) k = static_cast<std::int64_t>(raw | ~((std::uint64_t{1} << bits) - 1));
    unsigned id = jump.id;
    // The way on when not taken is the taken way of the opposite condition.
    if (!taken) {
      static const std::map<unsigned, unsigned> opposite = {
          {X86_INS_JA, X86_INS_JBE}, {X86_INS_JBE, X86_INS_JA}, {X86_INS_JAE, X86_INS_JB}, {X86_INS_JB, X86_INS_JAE},
          {X86_INS_JG, X86_INS_JLE}, {X86_INS_JLE, X86_INS_JG}, {X86_INS_JGE, X86_INS_JL}, {X86_INS_JL, X86_INS_JGE}};
      const auto found = opposite.find(id);
      if (found == opposite.end()) return std::nullopt;
      id = found->second;
    }
    switch (id) {
      case X86_INS_JBE:  // v <= k, unsigned
        if (k < 0) return std::nullopt;
        return Range{0, k};
      case X86_INS_JB:
        if (k <= 0) return std::nullopt;
        return Range{0, k - 1};
      case X86_INS_JLE: return Range{-top - 1, k};
      case X86_INS_JL:
        if (k == -top - 1) return std::nullopt;
        return Range{-top - 1, k - 1};
      case X86_INS_JGE: return Range{k, top};
      case X86_INS_JG:
        if (k == top) return std::nullopt;
        return Range{k + 1, top};
      // v >= k or v > k, unsigned: signed values only when k's top bit is
      // set (-125 <= v <= -1 for v >= 0xffffff83).
      case X86_INS_JAE:
        if (k >= 0) return std::nullopt;
        return Range{k, -1};
      case X86_INS_JA:
        if (k >= 0 || k == -1) return std::nullopt;
        return Range{k + 1, -1};
      default: return std::nullopt;
    }
  }

  // Instructions that leave the arithmetic flags as they were.
  static bool keeps_flags(const Instruction& insn) {
    switch (insn.id) {
      case X86_INS_MOV: case X86_INS_MOVZX: case X86_INS_MOVSX: case X86_INS_MOVSXD: case X86_INS_LEA:
      case X86_INS_PUSH: case X86_INS_POP: case X86_INS_NOP: case X86_INS_JMP:
        return true;
      default:
        return false;
    }
  }

  // Whether an instruction may store to memory: a memory destination, a
  // push or a call.
  static bool may_store(const Instruction& insn) {
    if (insn.kind == InstructionKind::Call || insn.id == X86_INS_PUSH) return true;
    if (insn.operands.empty() || insn.operands[0].kind != Operand::Kind::Memory) return false;
    return insn.id != X86_INS_CMP && insn.id != X86_INS_TEST && insn.id != X86_INS_BT && insn.id != X86_INS_NOP;
  }

  // The values the index of a table read can have, proven from what the
  // code computes on the only way into the read (up to 64 instructions
  // back). Each register holds sign * root + offset, a root being a value
  // nothing on the way defines (a register's value where the way begins, a
  // word of memory loaded or compared, the result of anything else); copies,
  // loads, sign extensions, added constants, lea and negation keep the
  // root, and each compare-and-branch or test-and-branch on the way narrows
  // the range of the root it looks at. A word of memory keeps its root until
  // something may store or its address changes. So `cmp [rdi], 6; ja
  // default; mov eax, [rdi]`, `lea eax, [rdi + 125]; cmp edi, -125; jb
  // default` and two signed compares all bound the index they lead to.
  //
  // Where that way begins at a join (a dispatch at a loop's head, reached
  // from its entry and from each case's end), the way from each of the
  // join's predecessors back to the join before it is followed too: the
  // index's range is then also the union of theirs, if every one bounds it.
  std::optional<Range> index_range(const TableRead& read, std::string& how) const {
    constexpr std::size_t kLongest = 64;
    // Backwards from `n`: each node and whether its branch was taken to go on.
    const auto straight_back = [&](std::size_t n, std::vector<Way>& way) {
      while (way.size() < kLongest) {
        const auto in = only_way_in(n);
        if (!in) break;
        way.push_back(*in);
        n = in->node;
      }
      return n;
    };
    std::vector<Way> near;
    const std::size_t join = straight_back(read.at, near);
    std::reverse(near.begin(), near.end());
    std::string seen;
    const auto only = range_on(near, read, seen);
    std::optional<Range> ways;
    std::string apart;
    const bool entered = join == 0 || code_.entries.count(nodes_[join]->address) > 0;
    if (!entered && from_[join].size() > 1 && near.size() < kLongest) {
      for (const std::size_t p : from_[join]) {
        std::vector<Way> way{way_from(p, join)};
        straight_back(p, way);
        std::reverse(way.begin(), way.end());
        way.insert(way.end(), near.begin(), near.end());
        std::string text;
        const auto range = range_on(way, read, text);
        if (!range) {
          ways.reset();
          break;
        }
        if (apart.empty()) apart = text;
        ways = ways ? Range{std::min(ways->low, range->low), std::max(ways->high, range->high)} : *range;
      }
      if (ways) apart = std::to_string(from_[join].size()) + " ways in, each bounded (" + apart + ")";
    }
    if (only && ways) {
      // Each bounds every value the index can take: so do both together.
      how = ways->high - ways->low < only->high - only->low ? apart : seen;
      return Range{std::max(only->low, ways->low), std::min(only->high, ways->high)};
    }
    how = only ? seen : apart;
    return only ? only : ways;
  }

  // What the code on one way into a table read (in order) proves of its
  // index; the way begins with nothing known.
  std::optional<Range> range_on(const std::vector<Way>& way, const TableRead& read, std::string& how) const {
    struct Symbolic {
      std::size_t root = 0;
      std::int64_t sign = 1, offset = 0;
    };
    std::vector<Range> roots;
    std::vector<std::string> why;  // per root: what narrowed it
    const auto fresh = [&](Range range = {}) {
      roots.push_back(range);
      why.emplace_back();
      return Symbolic{roots.size() - 1, 1, 0};
    };
    Symbolic registers[16];
    for (auto& value : registers) value = fresh();
    std::vector<std::pair<Operand, Symbolic>> words;
    const auto word = [&](const Operand& operand) {
      for (const auto& [known, value] : words)
        if (known.same_target(operand)) return value;
      words.emplace_back(operand, fresh());
      return words.back().second;
    };
    const auto value_of = [&](const Operand& operand) -> std::optional<Symbolic> {
      if (operand.kind == Operand::Kind::Memory) return word(operand);
      if (operand.kind == Operand::Kind::Register && register_family(operand.reg) >= 0)
        return registers[register_family(operand.reg)];
      return std::nullopt;
    };
    // value in [low, high]: its root in the range that maps there.
    const auto narrow = [&](const Symbolic& value, Range range, const std::string& text) {
      std::int64_t low = 0, high = 0;
      if (__builtin_sub_overflow(range.low, value.offset, &low)) low = std::numeric_limits<std::int64_t>::min();
      if (__builtin_sub_overflow(range.high, value.offset, &high)) high = std::numeric_limits<std::int64_t>::max();
      if (value.sign < 0) {
        if (low == std::numeric_limits<std::int64_t>::min() || high == std::numeric_limits<std::int64_t>::min()) return;
        std::swap(low, high);
        low = -low;
        high = -high;
      }
      Range& root = roots[value.root];
      root = {std::max(root.low, low), std::min(root.high, high)};
      why[value.root] += (why[value.root].empty() ? "'" : "; '") + text + "'";
    };

    // The last compare or test on the way, with the value it looked at then;
    // moves, lea and branches in between leave the flags as it set them.
    struct Flags {
      const Instruction* insn = nullptr;
      std::optional<Symbolic> value;
    } flags;
    // A compare of a byte or half-word register bounds only those bits: it
    // counts once they are zero-extended (movzx) into a register of their own.
    struct LowBound {
      Symbolic value;
      unsigned bits;
      Range range;
      std::string text;
    };
    std::vector<LowBound> low_bounds;
    const auto same = [](const Symbolic& a, const Symbolic& b) {
      return a.root == b.root && a.sign == b.sign && a.offset == b.offset;
    };
    // Whether a value lies in [0, top].
    const auto fits = [&](const Symbolic& value, std::int64_t top) {
      const Range& root = roots[value.root];
      if (value.sign != 1 || root.low == std::numeric_limits<std::int64_t>::min() ||
          root.high == std::numeric_limits<std::int64_t>::max())
        return false;
      std::int64_t low = 0, high = 0;
      if (__builtin_add_overflow(root.low, value.offset, &low) || __builtin_add_overflow(root.high, value.offset, &high))
        return false;
      return low >= 0 && high <= top;
    };
    for (std::size_t step = 0; step < way.size(); ++step) {
      const std::size_t n = way[step].node;
      const Instruction& insn = *nodes_[n];
      if (insn.kind == InstructionKind::ConditionalJump) {
        if (flags.insn == nullptr || !flags.value || way[step].either) continue;
        const Operand& looked_at = flags.insn->operands[0];
        const unsigned bits = 8 * (looked_at.size == 0 ? image_.pointer_size() : looked_at.size);
        if (const auto bound = branch_bound(insn, way[step].taken, *flags.insn, bits)) {
          const std::string text = flags.insn->text + "; " + insn.text + (way[step].taken ? " (taken)" : "");
          // A byte or half-word compare bounds the whole value when that is
          // what it looked at: a word of memory of that size, or a register
          // whose value is known to fit those bits.
          const bool whole = bits >= 32 || flags.insn->operands[0].kind == Operand::Kind::Memory ||
                             fits(*flags.value, (std::int64_t{1} << bits) - 1);
          if (whole && (bits >= 32 || bound->low >= 0)) {
            narrow(*flags.value, *bound, text);
          } else if (bound->low >= 0) {
            low_bounds.push_back({*flags.value, bits, *bound, text});
          }
        }
        continue;
      }
      if (insn.id == X86_INS_CMP || insn.id == X86_INS_TEST) {
        flags = {&insn, insn.operands.empty() ? std::nullopt : value_of(insn.operands[0])};
      } else if (!keeps_flags(insn)) {
        flags = {};
      }
      const auto& ops = insn.operands;
      std::optional<Symbolic> result;  // what the destination register holds after
      const int to = !ops.empty() && ops[0].kind == Operand::Kind::Register ? register_family(ops[0].reg) : -1;
      if (to >= 0 && ops.size() == 2) {
        const Operand& from = ops[1];
        if ((insn.id == X86_INS_MOV || insn.id == X86_INS_MOVSXD) &&
            (from.kind == Operand::Kind::Register || (from.kind == Operand::Kind::Memory && from.size >= 4))) {
          result = value_of(from);
        } else if (insn.id == X86_INS_MOVZX && (from.size == 1 || from.size == 2)) {
          // A fresh root, narrowed by what the compares of those bits said.
          Range range{0, from.size == 1 ? 0xff : 0xffff};
          std::string text;
          if (from.kind == Operand::Kind::Memory) {
            // The word itself, zero-extended: its root, within the bits read.
            result = word(from);
            narrow(*result, range, insn.text);
          } else if (from.kind == Operand::Kind::Register && register_family(from.reg) >= 0 &&
                     fits(registers[register_family(from.reg)], range.high)) {
            result = registers[register_family(from.reg)];  // the bits are the whole value
          } else if (from.kind == Operand::Kind::Register && register_family(from.reg) >= 0) {
            const Symbolic source = registers[register_family(from.reg)];
            for (const auto& bound : low_bounds) {
              if (bound.bits != 8 * from.size || !same(bound.value, source)) continue;
              range = {std::max(range.low, bound.range.low), std::min(range.high, bound.range.high)};
              text += (text.empty() ? "'" : "; '") + bound.text + "'";
            }
          }
          if (!result) {
            result = fresh(range);
            why[result->root] = text;
          }
        } else if ((insn.id == X86_INS_ADD || insn.id == X86_INS_SUB) && from.kind == Operand::Kind::Immediate) {
          Symbolic value = registers[to];
          std::int64_t k = ops[0].size == 4 ? static_cast<std::int32_t>(from.immediate) : static_cast<std::int64_t>(from.immediate);
          if (insn.id == X86_INS_SUB) k = -k;
          if (!__builtin_add_overflow(value.offset, k, &value.offset)) result = value;
        } else if (insn.id == X86_INS_LEA && from.kind == Operand::Kind::Memory && !from.absolute &&
                   from.base != X86_REG_INVALID && register_family(from.base) >= 0 && from.index == X86_REG_INVALID &&
                   from.segment == X86_REG_INVALID) {
          Symbolic value = registers[register_family(from.base)];
          if (!__builtin_add_overflow(value.offset, from.displacement, &value.offset)) result = value;
        } else if (insn.id == X86_INS_AND && from.kind == Operand::Kind::Immediate) {
          const auto mask = static_cast<std::int64_t>(from.immediate & (ops[0].size == 4 ? 0xffffffffu : ~std::uint64_t{0}));
          if (mask >= 0) result = fresh({0, mask});
        }
      } else if (to >= 0 && ops.size() == 1 && insn.id == X86_INS_NEG) {
        result = registers[to];
        result->sign = -result->sign;
        result->offset = -result->offset;
      }
      // Stores, and changed addresses, end what is known of words of memory;
      // a store through the same address registers to bytes apart from a
      // word's leaves it.
      const std::uint32_t written = clobbered(n);
      if (may_store(insn)) {
        const bool to_memory = insn.kind != InstructionKind::Call && insn.id != X86_INS_PUSH;
        std::erase_if(words, [&](const auto& entry) {
          if (!to_memory) return true;
          const Operand& m = entry.first;
          const Operand& d = insn.operands[0];
          const bool apart = !m.absolute && !d.absolute && m.base == d.base && m.index == d.index &&
                             m.scale == d.scale && m.segment == d.segment && d.size != 0 &&
                             (d.displacement + static_cast<std::int64_t>(d.size) <= m.displacement ||
                              m.displacement + static_cast<std::int64_t>(m.size) <= d.displacement);
          return !apart;
        });
      }
      std::erase_if(words, [&](const auto& entry) {
        const Operand& m = entry.first;
        for (const unsigned reg : {m.base, m.index}) {
          if (reg != X86_REG_INVALID && register_family(reg) >= 0 && (written & (1u << register_family(reg))))
            return true;
        }
        return false;
      });
      for (int family = 0; family < 16; ++family)
        if (written & (1u << family)) registers[family] = fresh();
      if (result && to >= 0) registers[to] = *result;
    }

    const Symbolic index = registers[read.index];
    const Range root = roots[index.root];
    std::int64_t low = 0, high = 0;
    const std::int64_t from = index.sign > 0 ? root.low : root.high, upto = index.sign > 0 ? root.high : root.low;
    if (__builtin_mul_overflow(from, index.sign, &low) || __builtin_add_overflow(low, index.offset, &low)) return std::nullopt;
    if (__builtin_mul_overflow(upto, index.sign, &high) || __builtin_add_overflow(high, index.offset, &high)) return std::nullopt;
    if (low < 0 || high > 65535 || low > high) return std::nullopt;
    how = why[index.root] + " bounds its index";
    return Range{low, high};
  }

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
    const auto span = entries(*read, width, bound);
    if (!span || span->last < span->first || span->last - span->first >= 65536) {
      seen = read->how + ", but nothing fixes how many entries it has";
      return std::nullopt;
    }
    std::vector<std::uint64_t> targets;
    for (std::uint64_t i = span->first; i <= span->last; ++i) {
      const std::uint64_t at = read->table + i * width;
      std::optional<std::uint64_t> target;
      if (read->relative) {
        const auto word = image_.bytes_at(at, 4);
        if (word.size() == 4) {
          std::uint32_t value = 0;
          for (int b = 0; b < 4; ++b) value |= std::uint32_t{word[b]} << (8 * b);
          target = read->table + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
          if (image_.architecture() == Architecture::i386) *target &= 0xffffffffu;
        }
      } else if (const auto slot = image_.slot(at); slot && slot->kind == SlotValue::Kind::Address) {
        target = slot->address;
      }
      if (target && unreachable_case(*target)) continue;
      if (!target || !inside(*target)) {
        seen = read->how + "; its entry " + std::to_string(i) + " (" + bound + ") " +
               (target ? "is " + hex(*target) + ", outside the function" : "is not fixed by the image");
        return std::nullopt;
      }
      targets.push_back(*target);
    }
    const std::uint64_t count = span->last - span->first + 1;
    seen = read->how + "; " + std::to_string(count) + " entries" +
           (span->first == 0 ? "" : " from entry " + std::to_string(span->first)) + " (" + bound +
           "), every one inside the function";
    return targets;
  }

  const Image& image_;
  const FunctionCode& code_;
  std::vector<const Instruction*> nodes_;
  std::vector<bool> falls_;  // the next node follows in the same part
  std::map<std::uint64_t, std::size_t> node_of_;
  std::map<std::size_t, std::set<std::size_t>> jump_targets_;
  std::vector<unsigned> predecessors_;
  std::vector<std::vector<std::size_t>> from_;  // each node's predecessors
  std::map<int, std::vector<Value>> analysed_;
};

}  // namespace

JumpFindings prove_inside_jumps(const Image& image, const FunctionCode& code) { return Prover(image, code).run(); }

}  // namespace ombrel::image
