#include "placement.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "assembly_error.h"
#include "indirect_jumps.h"
#include "operand_syntax.h"

namespace ombrel::assembly {
namespace {

// The operand of a call or jump after classification. A Memory target with empty text means the
// operand was not understood; place_call and place_jump both refuse it.
struct Target {
  enum class Kind { Label, Symbol, Register, Memory, GotSlot } kind = Kind::Symbol;
  std::string text;    // the operand without its '*'
  std::string symbol;  // for Symbol and GotSlot, without @PLT / @GOT...
};

std::string lower(std::string_view view) {
  std::string text(view);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Maps a conditional jump to its opposite, in both directions, so "je" gives "jne" and "jne" gives
// "je". The keys also serve as the list of conditional jumps that is_conditional_jump recognises,
// so a mnemonic added here becomes accepted by place as well.
const std::map<std::string, std::string>& inverted_conditions() {
  static const std::map<std::string, std::string> table = [] {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"ja", "jbe"},  {"jae", "jb"},  {"jnbe", "jna"}, {"jnb", "jnae"}, {"jc", "jnc"},   {"je", "jne"},
        {"jz", "jnz"},  {"jg", "jle"},  {"jge", "jl"},   {"jnle", "jng"}, {"jnl", "jnge"}, {"jo", "jno"},
        {"jp", "jnp"},  {"jpe", "jpo"}, {"js", "jns"}};
    std::map<std::string, std::string> both;
    for (const auto& [a, b] : pairs) {
      both[a] = b;
      both[b] = a;
    }
    return both;
  }();
  return table;
}

bool is_return(const std::string& m) { return m == "ret" || m == "retq" || m == "retl" || m == "retw"; }
bool is_call(const std::string& m) { return m == "call" || m == "callq" || m == "calll" || m == "callw"; }
bool is_jump(const std::string& m) { return m == "jmp" || m == "jmpq" || m == "jmpl" || m == "jmpw"; }
bool is_conditional_jump(const std::string& m) { return inverted_conditions().count(m) > 0; }
// These test the count register and have no inverted form in the table above, so place cannot put
// them behind a guard branch. It accepts them with a local label as target and fails otherwise.
bool is_counted_jump(const std::string& m) {
  return m == "jcxz" || m == "jecxz" || m == "jrcxz" || m == "loop" || m == "loope" || m == "loopne" ||
         m == "loopz" || m == "loopnz";
}
// Transfers that no site kind describes; place stops on them instead of leaving a way out of the
// function without a probe.
bool is_far_or_exotic(const std::string& m) {
  return m == "ljmp" || m == "lcall" || m == "lret" || m == "lretq" || m == "retf" || m == "iret" ||
         m == "iretq" || m == "iretd" || m == "sysret" || m == "sysexit";
}

Target classify_target(const FormatRules& rules, std::string_view operands) {
  Target target;
  std::string op = std::string(trim(operands));
  const bool star = !op.empty() && op.front() == '*';
  if (star) op = std::string(trim(op.substr(1)));
  target.text = op;
  if (op.empty()) {
    target.kind = Target::Kind::Memory;
  } else if (op.front() == '%' && op.find_first_of("(:") == std::string::npos) {
    target.kind = Target::Kind::Register;
  } else if (star) {
    target.kind = Target::Kind::Memory;
    if (const auto slot = rules.slot_symbol(op)) {
      target.kind = Target::Kind::GotSlot;
      target.symbol = *slot;
    }
  } else if (is_numeric_label_reference(op) || rules.is_local_label(op)) {
    target.kind = Target::Kind::Label;
  } else if (const auto symbol = rules.direct_symbol(op)) {
    target.kind = Target::Kind::Symbol;
    target.symbol = *symbol;
  } else {
    target.kind = Target::Kind::Memory;  // rejected by the caller: not a direct target it can name
    target.text.clear();
  }
  return target;
}

// Labels that the compiler writes for debug information and exception ranges only.
bool is_debug_label(const FormatRules& rules, const Dialect& dialect, std::string_view name) {
  if (!rules.is_local_label(name)) return false;
  return dialect.is_debug_label(name.substr(rules.local_prefix().size()));
}

class Placer {
 public:
  explicit Placer(const Program& program)
      : program_(program), rules_(program.rules()), indirect_jumps_(program) {
    // Sized up front because tail_jump and run index it by function id.
    result_.has_tail_jump.assign(program.functions.size(), false);
  }

  Placement run() {
    for (size_t id = 0; id < program_.functions.size(); ++id) place_entry(id);
    for (const auto& instruction : program_.instructions) place(instruction);
    for (const auto& pad : program_.landing_pads) place_landing_pad(pad);
    // The back-stop follows from what the callee contains, anywhere in the
    // program: decided only once every tail jump is known. An inline
    // function (a COMDAT) has a copy in each file that uses it, and the
    // linker keeps any one of them: when one copy contains a tail jump,
    // every call of the function gets the back-stop (after a copy without
    // one it records nothing that matters, and verify accepts it).
    std::set<std::string> comdat_with_tail_jump;
    for (size_t id = 0; id < program_.functions.size(); ++id) {
      const Function& function = program_.functions[id];
      if (result_.has_tail_jump[id] && !function.group.empty()) comdat_with_tail_jump.insert(function.name);
    }
    for (const auto& [call, callee] : direct_calls_) {
      const Function& function = program_.functions[callee];
      const bool copy_has_one = !function.group.empty() && comdat_with_tail_jump.count(function.name) > 0;
      if (result_.has_tail_jump[callee] || copy_has_one) add(call, Anchor::After, probes::Kind::BackStop, {});
    }
    std::stable_sort(result_.sites.begin(), result_.sites.end(), [](const Site& a, const Site& b) {
      if (a.file != b.file) return a.file < b.file;
      if (a.statement != b.statement) return a.statement < b.statement;
      return a.anchor < b.anchor;
    });
    for (const auto& site : result_.sites) ++result_.counts[probes::index(site.kind)];
    return std::move(result_);
  }

 private:
  // Being noreturn, it lets callers go on without a return value, and lets the Unknown case in
  // place_jump stand without a break.
  [[noreturn]] void fail(const InstructionRef& at, const std::string& cause) const {
    const Statement& s = program_.statement(at.file, at.statement);
    throw AssemblyError("input '" + program_.files[at.file].source.path + ":" + std::to_string(s.line) + "': " + cause +
                  " in '" + program_.functions[at.function].name + "' (" + std::string(trim(s.text)) + ")");
  }

  void add(const InstructionRef& at, Anchor anchor, probes::Kind kind, Destination destination) {
    Site site;
    site.file = at.file;
    site.statement = at.statement;
    site.instruction = at.statement;
    site.anchor = anchor;
    site.kind = kind;
    site.function = at.function;
    site.destination = std::move(destination);
    site.frame = at.frame;
    if (anchor == Anchor::After) {
      // The call-frame directives right after a call describe the state at
      // its return (a stdcall callee has removed its arguments): a site after
      // the call goes after them and starts from that state.
      // Debug-location labels and .loc lines may stand between, unless a
      // jump or the exception table (a landing pad) names them.
      const auto& statements = program_.files[at.file].source.statements;
      for (size_t next = at.statement + 1; next < statements.size(); ++next) {
        const Statement& n = statements[next];
        // A call the function ends with (one that does not return) keeps its
        // site inside the function's frame description: on PE nothing else
        // tells where the function ends.
        if (n.kind == StatementKind::Directive && n.name == ".cfi_endproc") break;
        const bool cfi = n.kind == StatementKind::Directive && n.name.rfind(".cfi_", 0) == 0;
        const bool debug = (n.kind == StatementKind::Directive && n.name == ".loc") || n.kind == StatementKind::Blank ||
                           (n.kind == StatementKind::Label && is_debug_label(rules_, *program_.files[at.file].dialect, n.name) &&
                            program_.files[at.file].fall_through_labels.count(std::string(n.name)));
        if (cfi) site.statement = next;
        else if (!debug) break;
      }
      site.frame = program_.files[at.file].frames[site.statement + 1];
    }
    result_.sites.push_back(std::move(site));
  }

  void place_entry(size_t id) {
    const Function& function = program_.functions[id];
    Site site;
    site.file = function.file;
    site.statement = function.entry_statement;
    site.instruction = function.entry_statement;
    site.anchor = Anchor::After;
    site.kind = probes::Kind::Enter;
    site.function = id;
    site.frame = program_.files[function.file].frames[function.entry_statement + 1];
    result_.sites.push_back(site);
  }

  // The handler's probe stands before its first instruction, after the
  // call-frame directives that describe the pad (g++ restores the frame
  // state there), so that a backtrace from inside the probe is right.
  void place_landing_pad(const LandingPad& pad) {
    const auto& statements = program_.files[pad.file].source.statements;
    size_t at = pad.statement + 1;
    while (at < statements.size() && (statements[at].kind == StatementKind::Blank ||
                                       (statements[at].kind == StatementKind::Directive &&
                                        (statements[at].name.rfind(".cfi_", 0) == 0 || statements[at].name == ".loc"))))
      ++at;
    if (at >= statements.size() || statements[at].kind == StatementKind::Directive)
      throw AssemblyError("input '" + program_.files[pad.file].source.path + ":" +
                    std::to_string(statements[pad.statement].line) + "': landing pad '" +
                    std::string(statements[pad.statement].name) + "' is not followed by code");
    Site site;
    site.file = pad.file;
    site.statement = at;
    site.instruction = at;
    site.anchor = Anchor::Before;
    site.kind = probes::Kind::CatchOrFinally;
    site.function = pad.function;
    site.frame = program_.files[pad.file].frames[at];
    result_.sites.push_back(site);
  }

  // What a direct symbol names from this instruction: a label inside the
  // same function, another function of the program, or outside code.
  enum class Reach { Internal, ProgramFunction, Outside };
  // Cold parts are tested first because they are kept in cold_labels and not among the functions.
  // The callee is written for ProgramFunction alone. A symbol that names the current function
  // itself also counts as ProgramFunction, so a jump back to the function's own symbol is treated
  // as a tail jump.
  Reach reach(const InstructionRef& at, const std::string& symbol, size_t& callee) const {
    const ProgramFile& file = program_.files[at.file];
    if (file.cold_labels.count(symbol)) {
      // at() finds an entry because the reader adds a cold label to cold_labels and code_labels
      // together.
      if (file.code_labels.at(symbol) == at.function) return Reach::Internal;
      fail(at, "transfer into the cold part '" + symbol + "' of another function");
    }
    // Functions of the same file win over global ones of other files, as function_named looks
    // there first.
    if (const auto function = program_.function_named(at.file, symbol)) {
      callee = *function;
      return Reach::ProgramFunction;
    }
    return Reach::Outside;
  }

  // A jump to a label needs no site as long as it stays in its function; this proves that it does,
  // or fails. The text is not empty, since classify_target gives the kind Label to nonempty
  // operands alone.
  void check_label(const InstructionRef& at, const Target& target) const {
    if (std::isdigit(static_cast<unsigned char>(target.text.front()))) return;  // "1f": local to its asm block
    const auto& labels = program_.files[at.file].code_labels;
    const auto found = labels.find(target.text);
    if (found == labels.end()) fail(at, "jump to '" + target.text + "', which is not code of any function");
    if (found->second != at.function)
      fail(at, "jump to '" + target.text + "' inside another function, '" + program_.functions[found->second].name + "'");
  }

  // Turns a target into what the site pushes. A GOT slot stays a memory operand, because the
  // address is read from the slot, while a symbol loses any suffix such as @PLT. Labels never get
  // here: place_call refuses them and place_jump returns before.
  Destination destination_of(const Target& target) const {
    switch (target.kind) {
      case Target::Kind::Register: return {Destination::Form::Register, target.text};
      case Target::Kind::Memory:
      case Target::Kind::GotSlot: return {Destination::Form::Memory, target.text};
      case Target::Kind::Symbol: return {Destination::Form::Direct, target.symbol};
      case Target::Kind::Label: break;
    }
    return {};
  }

  void rewrite(const InstructionRef& at, std::string_view mnemonic, const std::string& symbol,
               const std::string& guard = {}) {
    result_.rewrites.push_back({at.file, at.statement, std::string(mnemonic) + "\t" + symbol, guard});
  }

  void place_call(const InstructionRef& at, const Statement& s) {
    const Target target = classify_target(rules_, s.operands);
    if (target.kind == Target::Kind::Label) fail(at, "call to a local label");
    if (target.kind == Target::Kind::Memory && target.text.empty()) fail(at, "call target not understood");
    if (target.kind == Target::Kind::Symbol || target.kind == Target::Kind::GotSlot) {
      size_t callee = 0;
      const Reach where = reach(at, target.symbol, callee);
      if (where == Reach::Internal) fail(at, "call into the function's own cold part");
      if (where == Reach::ProgramFunction) {
        // A call through the GOT to a function that another file of the
        // program defines: the linker would relax it into a direct call,
        // and the callee's own probes stand for it.
        if (target.kind == Target::Kind::GotSlot) rewrite(at, s.name, target.symbol);
        direct_calls_.emplace_back(at, callee);
        return;
      }
    }
    if (const auto slot = through_slot(target)) {
      rewrite(at, s.name, "*" + *slot);
      add(at, Anchor::Before, probes::Kind::Start, {Destination::Form::Memory, *slot});
    } else {
      add(at, Anchor::Before, probes::Kind::Start, destination_of(target));
    }
    add(at, Anchor::After, probes::Kind::End, {});
  }

  // Passes on the whole operand text, suffix included, and not the bare symbol. Registers, memory
  // operands and GOT slots yield nothing.
  std::optional<std::string> through_slot(const Target& target) const {
    if (target.kind != Target::Kind::Symbol) return std::nullopt;
    return rules_.slot_of_stub(program_.architecture, target.text);
  }

  void tail_jump(const InstructionRef& at, Destination destination) {
    add(at, Anchor::Before, probes::Kind::TailMerge, std::move(destination));
    result_.has_tail_jump[at.function] = true;
  }

  void place_jump(const InstructionRef& at, const Statement& s, const std::string& mnemonic) {
    const bool conditional = !is_jump(mnemonic);
    const Target target = classify_target(rules_, s.operands);
    if (target.kind == Target::Kind::Label) return check_label(at, target);
    if (target.kind == Target::Kind::Memory && target.text.empty()) fail(at, "jump target not understood");
    if (target.kind == Target::Kind::Symbol || target.kind == Target::Kind::GotSlot) {
      size_t callee = 0;
      const Reach where = reach(at, target.symbol, callee);
      if (where == Reach::Internal) return;
      if (conditional && target.kind == Target::Kind::GotSlot) fail(at, "conditional jump through a slot");
      const auto slot = where == Reach::Outside ? through_slot(target) : std::nullopt;
      // A probe before a conditional jump would change the flags it tests:
      // the jump becomes unconditional, behind a branch that skips the site.
      if (conditional) rewrite(at, "jmp", slot ? "*" + *slot : target.text, inverted_conditions().at(mnemonic));
      else if (slot) rewrite(at, s.name, "*" + *slot);
      if (slot) return tail_jump(at, {Destination::Form::Memory, *slot});
      if (where == Reach::ProgramFunction) {
        if (target.kind == Target::Kind::GotSlot) rewrite(at, s.name, target.symbol);
        return tail_jump(at, {Destination::Form::Direct, target.symbol});
      }
      return tail_jump(at, destination_of(target));
    }
    if (conditional) fail(at, "conditional indirect jump");
    // Through a register or memory: a jump-table dispatch and a computed
    // goto look like an indirect tail call; what the jump reads tells them apart.
    const JumpVerdict verdict = indirect_jumps_.classify(at);
    switch (verdict.kind) {
      case JumpVerdict::Kind::Inside:
        result_.inside_jumps.push_back({at.file, at.statement, at.function, verdict.how, verdict.table});
        return;
      case JumpVerdict::Kind::Unknown:
        fail(at, "cannot tell whether the indirect jump stays in the function: " + verdict.how);
      case JumpVerdict::Kind::Leaves:
        break;
    }
    // Clang's i386 code may tail-jump through a slot it has just popped
    // (`jmpl *-8(%esp)`, a volatile function pointer): the site's pushes
    // overwrite it. The site pushes the destination from there first; the
    // jump then reads that copy, one word below the stack pointer once the
    // probe has removed its arguments.
    if (program_.architecture == Architecture::i386 && addresses_below_stack_pointer(s.operands, "(%esp"))
      rewrite(at, s.name, "*-4(%esp)");
    tail_jump(at, destination_of(target));
  }

  // What a missing code-generation flag leaves in the assembly, where the
  // sites would break it.
  void check_codegen(const InstructionRef& at, const Statement& s) const {
    if (program_.architecture == Architecture::x86_64 && addresses_below_stack_pointer(s.operands))
      fail(at, "reads or writes below the stack pointer (the red zone), which probe pushes overwrite: "
               "compile with -mno-red-zone");
    if (program_.architecture == Architecture::i386 &&
        (s.operands.find("@GOTOFF") != std::string::npos || s.operands.find("_GLOBAL_OFFSET_TABLE_") != std::string::npos ||
         s.operands.find("__x86.get_pc_thunk") != std::string::npos))
      fail(at, "position-independent i386 code, whose sites would need the image's address in a register: "
               "compile with -fno-pie");
  }

  void place(const InstructionRef& at) {
    const Statement& s = program_.statement(at.file, at.statement);
    const std::string mnemonic = lower(s.name);
    check_codegen(at, s);
    if (is_return(mnemonic)) return add(at, Anchor::Before, probes::Kind::Exit, {});
    if (is_call(mnemonic)) return place_call(at, s);
    if (is_jump(mnemonic) || is_conditional_jump(mnemonic)) return place_jump(at, s, mnemonic);
    if (is_counted_jump(mnemonic)) {
      const Target target = classify_target(rules_, s.operands);
      if (target.kind == Target::Kind::Label) return check_label(at, target);
      fail(at, "counted jump out of the function");
    }
    if (is_far_or_exotic(mnemonic)) fail(at, "unsupported control transfer");
    if (mnemonic.size() > 1 && mnemonic[0] == 'j') fail(at, "unknown jump");
  }

  const Program& program_;
  const FormatRules& rules_;
  IndirectJumps indirect_jumps_;
  Placement result_;
  // Calls to functions of the program, with the callee's id, kept until run() knows all tail
  // jumps.
  std::vector<std::pair<InstructionRef, size_t>> direct_calls_;
};

}  // namespace

Placement place_sites(const Program& program) { return Placer(program).run(); }

std::string describe(const Program& program, const InsideJump& jump) {
  const Statement& s = program.statement(jump.file, jump.statement);
  return "inside " + program.functions[jump.function].name + " '" + std::string(s.name) + ' ' + std::string(s.operands) + "': " + jump.how;
}

std::string describe(const Program& program, const Site& site) {
  std::string text(probes::site_word(site.kind));
  text += ' ';
  text += program.functions[site.function].name;
  if (has_destination(site.kind)) {
    text += ' ';
    if (site.destination.form == Destination::Form::Memory || site.destination.form == Destination::Form::Register)
      text += '*';
    text += site.destination.text;
  }
  const Statement& s = program.statement(site.file, site.instruction);
  if (site.kind == probes::Kind::Enter) return text;
  text += site.anchor == Anchor::Before ? " before '" : " after '";
  text += s.name;
  if (!s.operands.empty()) (text += ' ') += s.operands;
  text += '\'';
  return text;
}

}  // namespace ombrel::assembly
