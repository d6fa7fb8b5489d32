#include "indirect_jumps.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ombrel::assembly {
namespace {

// The general register an operand names, by family ("%ecx" and "%cl" are
// both "c"), or empty for anything else.
std::string family(std::string_view text) {
  text = trim(text);
  if (text.size() < 2 || text[0] != '%') return {};
  std::string name(text.substr(1));
  static const std::map<std::string, std::string> legacy = {
      {"rax", "a"}, {"eax", "a"}, {"ax", "a"}, {"al", "a"}, {"ah", "a"},
      {"rbx", "b"}, {"ebx", "b"}, {"bx", "b"}, {"bl", "b"}, {"bh", "b"},
      {"rcx", "c"}, {"ecx", "c"}, {"cx", "c"}, {"cl", "c"}, {"ch", "c"},
      {"rdx", "d"}, {"edx", "d"}, {"dx", "d"}, {"dl", "d"}, {"dh", "d"},
      {"rsi", "si"}, {"esi", "si"}, {"si", "si"}, {"sil", "si"},
      {"rdi", "di"}, {"edi", "di"}, {"di", "di"}, {"dil", "di"},
      {"rbp", "bp"}, {"ebp", "bp"}, {"bp", "bp"}, {"bpl", "bp"},
      {"rsp", "sp"}, {"esp", "sp"}, {"sp", "sp"}, {"spl", "sp"}};
  if (const auto found = legacy.find(name); found != legacy.end()) return found->second;
  // Numbered registers keep only their digits, so "%r10d" and "%r10b" both give "r10". "%rip" has
  // no digit after the r and gives empty, so it never counts as a general register.
  if (name.size() >= 2 && name[0] == 'r' && std::isdigit(static_cast<unsigned char>(name[1]))) {
    size_t end = 1;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    return name.substr(0, end);
  }
  return {};
}

bool is_register(std::string_view operand) { return !family(operand).empty(); }

// An AT&T memory operand: displacement(base, index, scale).
struct Memory {
  std::string displacement, base, index;
};

// Splits "8(%rax,%rcx,4)" into "8", "%rax" and "%rcx"; the scale is dropped. Registers, immediates
// and an unclosed parenthesis give none, while a bare symbol is a displacement with no base.
std::optional<Memory> parse_memory(std::string_view text) {
  text = trim(text);
  if (text.empty() || text[0] == '%' || text[0] == '$') return std::nullopt;
  Memory memory;
  const size_t open = text.find('(');
  memory.displacement = std::string(trim(text.substr(0, open)));
  if (open == std::string_view::npos) return memory;
  const size_t close = text.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  const auto parts = split_operands(text.substr(open + 1, close - open - 1));
  if (!parts.empty()) memory.base = parts[0];
  if (parts.size() > 1) memory.index = parts[1];
  return memory;
}

// A symbol as a displacement names a fixed address; a number does not.
bool is_symbol(const std::string& text) {
  return !text.empty() && (std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_' || text[0] == '.');
}

// Matches by prefix, so "j" covers every jump. "cmp" also covers cmpxchg, which does write, so
// writes() must test the exchange instructions before it asks here.
bool no_explicit_write(const std::string& m) {
  for (const char* prefix : {"cmp", "test", "push", "j", "call", "nop", "ucomis", "comis", "prefetch"})
    if (m.rfind(prefix, 0) == 0) return true;
  return m == "bt" || m == "btl" || m == "btq" || m == "btw";
}

// Whether an instruction writes `reg` (a family) without naming it: each
// instruction's own implicit outputs, so that a table address kept in a
// register the instruction does not touch survives a division or a
// widening multiply on the way. Only what may write anything (a system call
// or a software interrupt) is taken to write every register.
bool writes_implicitly(const std::string& m, const Statement& s, const std::string& reg) {
  using Families = std::set<std::string>;
  static const std::map<std::string, Families> fixed = {
      {"cltd", {"d"}}, {"cqto", {"d"}}, {"cwtd", {"d"}}, {"cdq", {"d"}}, {"cqo", {"d"}}, {"cwd", {"d"}},
      {"cltq", {"a"}}, {"cwtl", {"a"}}, {"cbtw", {"a"}}, {"cdqe", {"a"}}, {"cwde", {"a"}}, {"cbw", {"a"}},
      {"cpuid", {"a", "b", "c", "d"}}, {"rdtsc", {"a", "d"}}, {"rdtscp", {"a", "c", "d"}}, {"rdpmc", {"a", "d"}},
      {"xgetbv", {"a", "d"}}, {"leave", {"sp", "bp"}}, {"leavel", {"sp", "bp"}}, {"leaveq", {"sp", "bp"}},
      {"enter", {"sp", "bp"}}, {"enterl", {"sp", "bp"}}, {"enterq", {"sp", "bp"}}, {"lahf", {"a"}},
      {"xlat", {"a"}}, {"xlatb", {"a"}}, {"cmpxchg8b", {"a", "d"}}, {"cmpxchg16b", {"a", "d"}},
      {"in", {"a"}}, {"inb", {"a"}}, {"inw", {"a"}}, {"inl", {"a"}}};
  static const std::set<std::string> anything = {"syscall", "sysenter", "int", "int3", "into"};
  if (anything.count(m)) return true;
  if (const auto found = fixed.find(m); found != fixed.end() && found->second.count(reg)) return true;
  const auto operands = split_operands(s.operands);
  const bool repeated = s.prefix.find("rep") != std::string::npos;
  if (repeated && reg == "c") return true;
  if (m.rfind("loop", 0) == 0) return reg == "c";
  if (m == "cmpxchg" || (m.rfind("cmpxchg", 0) == 0 && m.size() == 8)) return reg == "a";
  // mul, imul with one operand, div, idiv: the accumulator and, but for the
  // byte forms, d. Their SSE namesakes (mulsd, divps...) write a vector
  // register they name.
  for (const char* stem : {"mul", "imul", "div", "idiv"}) {
    const std::string_view base = stem;
    if (m.rfind(base, 0) != 0) continue;
    const std::string suffix = m.substr(base.size());
    if (!(suffix.empty() || suffix == "b" || suffix == "w" || suffix == "l" || suffix == "q")) break;
    if (base == "imul" && operands.size() != 1) break;
    return reg == "a" || (reg == "d" && suffix != "b");
  }
  // String instructions without operands: movsb, stosq, lodsl... move their
  // pointers (and lods the accumulator).
  if (operands.empty()) {
    static const std::map<std::string, Families> strings = {
        {"movs", {"si", "di"}}, {"cmps", {"si", "di"}}, {"stos", {"di"}}, {"scas", {"di"}},
        {"lods", {"si", "a"}}, {"ins", {"di"}}, {"outs", {"si"}}};
    for (const auto& [stem, written] : strings) {
      if (m.rfind(stem, 0) == 0 && m.size() <= stem.size() + 1) return written.count(reg) > 0;
    }
  }
  return false;
}

bool writes(const Statement& s, const std::string& reg) {
  const std::string m(s.name);
  if (writes_implicitly(m, s, reg)) return true;
  const auto operands = split_operands(s.operands);
  if (m.rfind("xchg", 0) == 0 || m.rfind("xadd", 0) == 0 || m.rfind("cmpxchg", 0) == 0) {
    return std::any_of(operands.begin(), operands.end(), [&](const auto& o) { return family(o) == reg; });
  }
  // mulx's product goes to its last two operands.
  if (m.rfind("mulx", 0) == 0 && operands.size() == 3) return family(operands[1]) == reg || family(operands[2]) == reg;
  if (no_explicit_write(m) || operands.empty()) return false;
  return family(operands.back()) == reg;
}

bool is_return(std::string_view m) { return m == "ret" || m == "retq" || m == "retl" || m == "retw"; }
bool is_jump(std::string_view m) { return m == "jmp" || m == "jmpq" || m == "jmpl" || m == "jmpw"; }
bool is_call(std::string_view m) { return m.rfind("call", 0) == 0; }

// What a call may change: the registers the callee need not preserve.
bool clobbered_by_call(Architecture architecture, const std::string& reg) {
  if (architecture == Architecture::i386) return reg == "a" || reg == "c" || reg == "d";
  static const std::set<std::string> caller_saved = {"a", "c", "d", "si", "di", "r8", "r9", "r10", "r11"};
  return caller_saved.count(reg) > 0;
}

const std::vector<std::string>& all_families() {
  static const std::vector<std::string> families = {"a", "b", "c", "d", "si", "di", "bp", "sp", "r8",
                                                    "r9", "r10", "r11", "r12", "r13", "r14", "r15"};
  return families;
}

// The instructions of one function and its control flow, with a forward
// must-analysis of which table's address a register holds.
class FunctionFlow {
 public:
  // `leads`: where the indirect jumps already classified may go (their
  // table's labels, one label, or nowhere inside for one that leaves), by
  // node; any other indirect jump may go to any label whose address is taken.
  static inline const std::vector<std::string> kNoLabels{};

  FunctionFlow(const Program& program, size_t function, const std::vector<InstructionRef>& instructions,
               const std::map<size_t, std::vector<std::string>>& leads, const IndirectJumps& calls)
      : program_(program), nodes_(instructions), leads_(leads), calls_(calls) {
    file_ = program.functions[function].file;
    const ProgramFile& file = program.files[file_];
    // Each function's own labels, not every label of its file: a large file
    // has hundreds of thousands, and each function with a dispatch builds
    // this flow several times.
    const auto own = file.labels_of_function.find(function);
    for (const std::string& label : own == file.labels_of_function.end() ? kNoLabels : own->second) {
      if (const auto statement = file.label_statements.find(label); statement != file.label_statements.end()) {
        if (const auto node = first_node_after(statement->second)) label_nodes_[label] = *node;
      }
      if (file.data_referenced_labels.count(label) || file.code_referenced_labels.count(label)) taken_.push_back(label);
    }
    entries_.push_back(0);
    for (const auto& pad : program.landing_pads)
      if (pad.function == function)
        if (const auto node = first_node_after(pad.statement)) entries_.push_back(*node);
  }

  const std::vector<std::string>& taken_labels() const { return taken_; }
  bool owns_label(const std::string& label) const { return label_nodes_.count(label) > 0; }
  // Compares statement indexes only, so `at` has to come from this function's file. An instruction
  // that is not among the nodes gives 0, the same answer as the function's first instruction.
  size_t node_of(const InstructionRef& at) const {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].statement == at.statement) return i;
    return 0;
  }
  const Statement& statement(size_t node) const { return program_.statement(file_, nodes_[node].statement); }

  // The node before `node` on the only path into it, or none where a label
  // that other paths may reach (a join) stands between them or the previous
  // instruction does not fall through. A label that nothing names (the
  // debug information's `.LVL3`) joins nothing.
  std::optional<size_t> straight_predecessor(size_t node) const {
    if (node == 0) return std::nullopt;
    const Statement& previous = statement(node - 1);
    const std::string m(previous.name);
    if (is_return(m) || is_jump(m)) return std::nullopt;
    const ProgramFile& file = program_.files[file_];
    const auto& statements = file.source.statements;
    for (size_t s = nodes_[node - 1].statement + 1; s < nodes_[node].statement; ++s) {
      const Statement& between = statements[s];
      if (between.kind == StatementKind::Label && file.code_labels.count(std::string(between.name)) &&
          !file.fall_through_labels.count(std::string(between.name)))
        return std::nullopt;
      if (between.kind == StatementKind::Directive && (between.name == ".section" || between.name == ".text" ||
                                                       between.name == ".pushsection" || between.name == ".popsection"))
        return std::nullopt;
    }
    return node - 1;
  }

  bool call_clobbers(size_t node, const std::string& reg) const { return calls_.call_clobbers(nodes_[node], reg); }

  // The one table whose address the function loads into `reg` anywhere.
  std::optional<std::string> only_table_loaded_into(const std::string& reg) const {
    std::optional<std::string> found;
    for (size_t node = 0; node < nodes_.size(); ++node) {
      const auto table = loads_table_address(statement(node), reg);
      if (!table) continue;
      if (found && *found != *table) return std::nullopt;
      found = table;
    }
    return found;
  }

  // The table whose address `reg` holds before `node` on every path, or none.
  std::optional<std::string> table_address(const std::string& reg, size_t node) {
    // The analysis runs once per register family and is kept. Its result has one value per node
    // and is never empty, so an empty vector means it has not run yet.
    auto& values = analysed_[reg];
    if (values.empty()) values = analyse(reg);
    return values[node].reached ? values[node].table : std::nullopt;
  }

 private:
  // What is known of one register before a node: not reached yet, reached holding one table's
  // address, or reached with nothing known. Joins move a value only in that order, so it changes
  // at most twice and the worklist in analyse() runs dry.
  struct Value {
    bool reached = false;
    std::optional<std::string> table;
    bool operator==(const Value&) const = default;
  };

  static Value join(const Value& a, const Value& b) {
    // An unreached side says nothing yet, so it must not erase what the other path knows.
    if (!a.reached) return b;
    if (!b.reached) return a;
    return a.table == b.table ? a : Value{true, std::nullopt};
  }

  std::optional<size_t> first_node_after(size_t statement) const {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].statement > statement) return i;
    return std::nullopt;
  }

  // `lea T(%rip), %reg`, `leal T, %reg` or `movl $T, %reg`, T a data table.
  std::optional<std::string> loads_table_address(const Statement& s, const std::string& reg) const {
    const auto operands = split_operands(s.operands);
    if (operands.size() != 2 || family(operands[1]) != reg) return std::nullopt;
    std::string symbol;
    if (s.name.rfind("lea", 0) == 0) {
      const auto memory = parse_memory(operands[0]);
      // An index or a base other than %rip makes the result more than the table's own address.
      if (!memory || !memory->index.empty() || !(memory->base.empty() || memory->base == "%rip")) return std::nullopt;
      symbol = memory->displacement;
    } else if (s.name.rfind("mov", 0) == 0 && operands[0].size() > 1 && operands[0][0] == '$') {
      symbol = operands[0].substr(1);
    } else {
      return std::nullopt;
    }
    // The whole text must be a table's name, so `.L4+8` is not taken for the address of .L4.
    if (program_.files[file_].tables.count(symbol)) return symbol;
    return std::nullopt;
  }

  std::vector<size_t> successors(size_t node) const {
    const Statement& s = statement(node);
    const std::string m(s.name);
    std::vector<size_t> next;
    if (is_return(m)) return next;
    const std::string target = std::string(trim(s.operands));
    const bool indirect = !target.empty() && target[0] == '*';
    if (m[0] == 'j' || m.rfind("loop", 0) == 0) {
      if (indirect) {
        // Wherever its table leads, or any taken address.
        const auto known = leads_.find(node);
        for (const auto& label : known != leads_.end() ? known->second : taken_)
          if (const auto found = label_nodes_.find(label); found != label_nodes_.end()) next.push_back(found->second);
      } else if (const auto found = label_nodes_.find(target); found != label_nodes_.end()) {
        next.push_back(found->second);
      }
      if (is_jump(m)) return next;
    }
    if (node + 1 < nodes_.size()) next.push_back(node + 1);
    return next;
  }

  std::vector<Value> analyse(const std::string& reg) const {
    std::vector<Value> in(nodes_.size());
    std::vector<size_t> work;
    for (const size_t entry : entries_) {
      in[entry] = join(in[entry], Value{true, std::nullopt});
      work.push_back(entry);
    }
    while (!work.empty()) {
      const size_t node = work.back();
      work.pop_back();
      const Statement& s = statement(node);
      Value out = in[node];
      if (const auto table = loads_table_address(s, reg)) out.table = table;
      else if (writes(s, reg) || (is_call(s.name) && call_clobbers(node, reg))) out.table.reset();
      for (const size_t next : successors(node)) {
        const Value joined = join(in[next], out);
        if (joined == in[next]) continue;
        in[next] = joined;
        work.push_back(next);
      }
    }
    return in;
  }

  const Program& program_;
  size_t file_ = 0;
  const std::vector<InstructionRef>& nodes_;
  const std::map<size_t, std::vector<std::string>>& leads_;
  const IndirectJumps& calls_;
  std::map<std::string, size_t> label_nodes_;
  std::vector<std::string> taken_;
  std::vector<size_t> entries_;
  std::map<std::string, std::vector<Value>> analysed_;
};

// Where a jump's target value comes from.
struct Source {
  // NotTable means the origin was found and is no table; Untraced means it was not found. classify
  // can answer Leaves for the first but never for the second.
  enum class Kind { Table, OwnLabel, NotTable, Untraced } kind = Kind::Untraced;
  std::string table;      // Table: the table read
  bool relative = false;  // Table: the entry is added to the table's address
  std::string seen;       // what was found, for messages
};

class Tracer {
 public:
  // `guess`: take a base register for the one table whose address the
  // function ever loads into it, not proving it holds it on every path:
  // what a jump would read if it reads a table at all.
  Tracer(const Program& program, FunctionFlow& flow, size_t file, bool guess = false)
      : program_(program), flow_(flow), tables_(program.files[file].tables), guess_(guess) {}

  // A load from memory at `node`.
  Source memory(const std::string& operand, size_t node) {
    const auto m = parse_memory(operand);
    if (!m) return {Source::Kind::Untraced, {}, false, "'" + operand + "' is not a memory operand it reads"};
    if (is_symbol(m->displacement) && (m->base.empty() || m->base == "%rip")) {
      const std::string symbol = m->displacement;
      if (symbol.find('@') != std::string::npos)
        return {Source::Kind::NotTable, {}, false, "reads the slot " + symbol};
      if (tables_.count(symbol)) return {Source::Kind::Table, symbol, false, "reads " + symbol};
      return {Source::Kind::NotTable, {}, false, "reads " + symbol + ", which holds no table of labels"};
    }
    if (!m->base.empty() && m->base != "%rip" && (m->displacement.empty() || m->displacement == "0")) {
      const std::string base = family(m->base);
      if (const auto table = table_in(base, node))
        return {Source::Kind::Table, *table, false, "reads " + *table + " through " + m->base};
      return {Source::Kind::Untraced, {}, false,
              m->base + " is not the address of one table on every path to '" + text(node) + "'"};
    }
    return {Source::Kind::Untraced, {}, false, "'" + text(node) + "' reads memory at no table's address"};
  }

  // The value of a register before `node`, from the instruction that set it.
  Source reg(const std::string& name, size_t node, int depth = 0) {
    const std::string r = family(name);
    std::optional<size_t> at = flow_.straight_predecessor(node);
    for (; at; at = flow_.straight_predecessor(*at)) {
      const Statement& s = flow_.statement(*at);
      if (writes(s, r) || (is_call(s.name) && flow_.call_clobbers(*at, r))) break;
    }
    if (!at) {
      if (reaches_entry(node)) return {Source::Kind::NotTable, {}, false, name + " comes from the caller"};
      return {Source::Kind::Untraced, {}, false, name + " is set before a label that other paths reach"};
    }
    const Statement& def = flow_.statement(*at);
    const auto operands = split_operands(def.operands);
    const std::string m(def.name);
    if (is_call(m)) return {Source::Kind::NotTable, {}, false, name + " is the result of '" + text(*at) + "'"};
    if (operands.size() == 2 && depth < 4) {
      const std::string& from = operands[0];
      // `leaq .L3(%rip), %rax` or `movl $.L3, %eax`: one label's address.
      std::string label;
      if (m.rfind("lea", 0) == 0) {
        if (const auto memory = parse_memory(from); memory && memory->index.empty() &&
                                                    (memory->base.empty() || memory->base == "%rip"))
          label = memory->displacement;
      } else if (m.rfind("mov", 0) == 0 && from.size() > 1 && from[0] == '$') {
        label = from.substr(1);
      }
      if (!label.empty() && flow_.owns_label(label))
        return {Source::Kind::OwnLabel, label, false, name + " is set to " + label + " by '" + text(*at) + "'"};
      if (m.rfind("add", 0) == 0 && is_register(from)) {
        // base + offset: a relative table's entry added to its own address.
        const Source offset = reg(name, *at, depth + 1);
        const auto base = table_in(family(from), *at);
        if (offset.kind == Source::Kind::Table && offset.relative && base && *base == offset.table)
          return {Source::Kind::Table, offset.table, true, offset.seen + ", adds " + from + " = " + *base};
        if (offset.kind != Source::Kind::Table || !offset.relative)
          return {Source::Kind::Untraced, {}, false, offset.seen + ", then '" + text(*at) + "'"};
        return {Source::Kind::Untraced, {}, false,
                from + " is not the address of " + offset.table + " on every path to '" + text(*at) + "'"};
      }
      if (m == "movslq" || m == "movsl" || m == "movsxd") {
        Source entry = memory(from, *at);
        if (entry.kind == Source::Kind::Table) entry.relative = true;
        return entry;
      }
      if (m.rfind("mov", 0) == 0 && m.rfind("movz", 0) != 0 && m.rfind("movs", 0) != 0) {
        if (is_register(from)) return reg(from, *at, depth + 1);
        if (from[0] != '$') return memory(from, *at);
      }
    }
    return {Source::Kind::Untraced, {}, false, name + " is last set by '" + text(*at) + "'"};
  }

 private:
  std::optional<std::string> table_in(const std::string& reg, size_t node) {
    return guess_ ? flow_.only_table_loaded_into(reg) : flow_.table_address(reg, node);
  }
  std::string text(size_t node) const { return std::string(trim(flow_.statement(node).text)); }
  bool reaches_entry(size_t node) const {
    std::optional<size_t> at = node;
    while (*at != 0) {
      at = flow_.straight_predecessor(*at);
      if (!at) return false;
    }
    return true;
  }

  const Program& program_;
  FunctionFlow& flow_;
  const std::map<std::string, DataTable>& tables_;
  bool guess_ = false;
};

}  // namespace

namespace {

// The verdict on one jump, and where it may go when that is known: its
// table's labels, one label, or (leaving) none of the function's.
JumpVerdict verdict_at(const Program& program, FunctionFlow& flow, const InstructionRef& jump,
                       std::optional<std::vector<std::string>>& leads, bool guess = false) {
  if (flow.taken_labels().empty()) {
    leads.emplace();
    return {JumpVerdict::Kind::Leaves, {}};
  }
  const Statement& s = program.statement(jump.file, jump.statement);
  std::string operand = std::string(trim(s.operands));
  if (!operand.empty() && operand[0] == '*') operand = std::string(trim(operand.substr(1)));
  const size_t node = flow.node_of(jump);
  Tracer tracer(program, flow, jump.file, guess);
  const Source source = is_register(operand) ? tracer.reg(operand, node) : tracer.memory(operand, node);

  const ProgramFile& file = program.files[jump.file];
  const std::string& name = program.functions[jump.function].name;
  const bool taken_in_code = std::any_of(flow.taken_labels().begin(), flow.taken_labels().end(),
                                         [&](const auto& label) { return file.code_referenced_labels.count(label) > 0; });
  std::string labels;
  for (size_t i = 0; i < flow.taken_labels().size() && i < 3; ++i) labels += (i ? ", " : "") + flow.taken_labels()[i];
  if (flow.taken_labels().size() > 3) labels += ", ...";
  const std::string context = "the addresses of its labels " + labels + " are taken, and " + source.seen;

  if (source.kind == Source::Kind::Table) {
    const DataTable& table = file.tables.at(source.table);
    size_t own = 0;
    for (const auto& entry : table.entries) {
      const auto found = file.code_labels.find(entry);
      if (found != file.code_labels.end() && found->second == jump.function) ++own;
    }
    const unsigned pointer = program.architecture == Architecture::x86_64 ? 8 : 4;
    const bool shaped = table.only_words && !table.entries.empty() &&
                        (source.relative ? table.relative && table.word == 4 : !table.relative && table.word == pointer);
    // A function pointer in writable data (`hook(%rip)`) names none of the
    // function's labels: only code that takes a label's address could store
    // one there, and none does.
    if (!table.read_only && own == 0 && !taken_in_code) {
      leads.emplace();
      return {JumpVerdict::Kind::Leaves, {}};
    }
    if (!table.read_only) return {JumpVerdict::Kind::Unknown, context + ", which is writable data (" + table.section + ")"};
    if (!shaped) return {JumpVerdict::Kind::Unknown, context + ", whose words are not entries of the form the jump reads"};
    if (own == table.entries.size()) {
      leads = table.entries;
      return {JumpVerdict::Kind::Inside,
              std::string(source.relative ? "relative table " : "table ") + source.table + " (" +
                  std::to_string(own) + " entries, every one a label of " + name + "): " + source.seen,
              source.table};
    }
    if (own == 0) {
      leads.emplace();
      return {JumpVerdict::Kind::Leaves, {}};
    }
    return {JumpVerdict::Kind::Unknown, context + ", which holds labels of " + name + " and other addresses"};
  }
  if (source.kind == Source::Kind::OwnLabel) {
    leads = std::vector<std::string>{source.table};
    return {JumpVerdict::Kind::Inside, "label " + source.seen};
  }
  if (source.kind == Source::Kind::NotTable && !taken_in_code) {
    leads.emplace();
    return {JumpVerdict::Kind::Leaves, {}};
  }
  return {JumpVerdict::Kind::Unknown, context};
}

bool is_indirect_jump(const Statement& s) {
  const std::string_view operand = trim(s.operands);
  return is_jump(s.name) && !operand.empty() && operand[0] == '*';
}

}  // namespace

// A call of a function of the same file that no other copy can replace
// (not a COMDAT) changes only the caller-saved registers that function, and
// what it calls, writes: g++ keeps values in the others across such a call
// (-fipa-ra, on at -O2), a dispatch's table address among them. Any other
// call may change every caller-saved register.
bool IndirectJumps::call_clobbers(const InstructionRef& call, const std::string& reg) const {
  if (!clobbered_by_call(program_.architecture, reg)) return false;
  const Statement& s = program_.statement(call.file, call.statement);
  const std::string target(trim(s.operands));
  // Through a slot or a linker stub (f@PLT), another definition may answer.
  if (target.empty() || target[0] == '*' || target.find('@') != std::string::npos) return true;
  const auto callee = program_.function_named(call.file, target);
  if (!callee || program_.functions[*callee].file != call.file || !program_.functions[*callee].group.empty()) return true;
  return written_by(*callee).count(reg) > 0;
}

const std::vector<InstructionRef>& IndirectJumps::instructions_of(size_t function) const {
  if (by_function_.empty()) {
    by_function_.resize(program_.functions.size());
    for (const auto& instruction : program_.instructions) by_function_[instruction.function].push_back(instruction);
  }
  return by_function_[function];
}

const std::set<std::string>& IndirectJumps::written_by(size_t function) const {
  if (const auto found = written_.find(function); found != written_.end()) return found->second;
  // While it is worked out (a recursion), the function may write anything.
  auto& written = written_[function];
  for (const auto& family : all_families()) written.insert(family);
  std::set<std::string> result;
  const auto anything = [&] {
    for (const auto& family : all_families())
      if (clobbered_by_call(program_.architecture, family)) result.insert(family);
  };
  for (const auto& at : instructions_of(function)) {
    const Statement& s = program_.statement(at.file, at.statement);
    if (s.kind != StatementKind::Instruction) continue;
    for (const auto& family : all_families())
      if (writes(s, family)) result.insert(family);
    const std::string target(trim(s.operands));
    if (is_call(s.name)) {
      const auto callee = target.empty() || target[0] == '*' || target.find('@') != std::string::npos
                              ? std::nullopt
                              : program_.function_named(at.file, target);
      if (callee && program_.functions[*callee].file == at.file && program_.functions[*callee].group.empty()) {
        const auto& theirs = written_by(*callee);
        result.insert(theirs.begin(), theirs.end());
      } else {
        anything();
      }
    } else if (is_jump(s.name) || s.name[0] == 'j') {
      // A jump that may leave (a tail call) runs code that may write anything.
      const auto& labels = program_.files[at.file].code_labels;
      const auto own = labels.find(target);
      if (own == labels.end() || own->second != function) anything();
    }
  }
  written_[function] = result;
  return written_[function];
}

// Where each indirect jump may go decides which paths reach the others: two
// dispatches whose tables' addresses stay in registers each reach the
// other's labels only if the other may jump anywhere. So the function's
// jumps are classified together. First each jump is taken to go where it
// appears to (the labels of the one table whose address the function loads
// into its base register), and the jumps are classified under that
// assumption, again and again, each jump now going where its last verdict
// says (nowhere inside for one that leaves, anywhere for one not traced),
// until the verdicts hold under the very targets they give. An execution
// then takes each indirect jump to where it was assumed to go (by induction
// over the jumps it takes), so the verdicts are proven. Should no such
// agreement come within a few rounds, the jumps start from going anywhere
// and are narrowed only as they are proven.
JumpVerdict IndirectJumps::classify(const InstructionRef& jump) const {
  const auto& instructions = instructions_of(jump.function);
  auto& known = verdicts_[jump.function];
  if (known.empty()) {
    std::vector<size_t> jumps;
    for (size_t node = 0; node < instructions.size(); ++node) {
      const InstructionRef& at = instructions[node];
      if (is_indirect_jump(program_.statement(at.file, at.statement))) jumps.push_back(node);
    }
    using Leads = std::map<size_t, std::vector<std::string>>;
    // One round: the verdicts under `leads`, and the targets they give.
    const auto round = [&](const Leads& leads, bool guess, Leads& given) {
      FunctionFlow flow(program_, jump.function, instructions, leads, *this);
      known.clear();
      given.clear();
      for (const size_t node : jumps) {
        const InstructionRef& at = instructions[node];
        std::optional<std::vector<std::string>> targets;
        const JumpVerdict verdict = verdict_at(program_, flow, at, targets, guess);
        if (!guess) known[at.statement] = verdict;
        if (targets) given[node] = std::move(*targets);
      }
    };
    Leads leads, given;
    round(leads, true, leads);
    bool agreed = false;
    for (int attempt = 0; attempt < 8 && !agreed; ++attempt) {
      round(leads, false, given);
      agreed = given == leads;
      leads = given;
    }
    if (!agreed) {
      leads.clear();
      for (int attempt = 0; attempt < 8; ++attempt) {
        round(leads, false, given);
        bool grew = false;
        for (auto& [node, targets] : given) grew |= leads.emplace(node, targets).second;
        if (!grew) break;
      }
    }
  }
  if (const auto found = known.find(jump.statement); found != known.end()) return found->second;
  // Not a jump the function's instructions hold as indirect: classified alone.
  const std::map<size_t, std::vector<std::string>> none;
  FunctionFlow flow(program_, jump.function, instructions, none, *this);
  std::optional<std::vector<std::string>> targets;
  return verdict_at(program_, flow, jump, targets);
}

}  // namespace ombrel::assembly
