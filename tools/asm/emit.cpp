#include "emit.h"

#include <map>
#include <set>
#include <sstream>

namespace ombrel::assembly {
namespace {

// A probe site: the destination push (two-argument probes only), the
// function-address push, and the probe's call through its import slot, with
// nothing between them. The probe removes both arguments.
//
// i386, not position-independent: the function address is an immediate and
// a direct destination too; the import slot is addressed absolutely.
//
// x86-64, position-independent: no instruction pushes a 64-bit address as an
// immediate, so addresses come from relocated slots in .data.rel.ro (one per
// function and per direct destination), pushed rip-relative.
//
// Call-frame information: while the CFA is computed from the stack pointer,
// each push moves it, and the probe's return moves it back; the unwinder
// reads the row at the return address minus one, inside the call, where both
// pushes are counted. A CFA on another register or an expression needs
// nothing.
struct Template {
  const char* push;
  int word;
  bool address_slots;
};

constexpr Template kI386{"pushl", 4, false};
constexpr Template kX86_64{"pushq", 8, true};

class FileWriter {
 public:
  FileWriter(const Program& program, size_t file)
      : program_(program), rules_(program.rules()), file_(file),
        template_(program.architecture == Architecture::x86_64 ? kX86_64 : kI386),
        local_(rules_.local_prefix()) {}

  std::string write(const std::vector<const Site*>& sites, const std::map<size_t, const Rewrite*>& rewrites,
                    const std::map<size_t, const Rewrite*>& guards, const std::set<std::string>& sized_tables) {
    const auto& statements = program_.files[file_].source.statements;
    size_t next = 0;
    bool continuing = false;  // the last statement ended with ';', not a line end
    for (size_t i = 0; i < statements.size(); ++i) {
      std::vector<const Site*> before;
      std::vector<const Site*> after;
      for (; next < sites.size() && sites[next]->statement == i; ++next)
        (sites[next]->anchor == Anchor::Before ? before : after).push_back(sites[next]);
      const auto guard = guards.find(i);
      std::string skip;
      if (guard != guards.end()) {
        skip = local_ + "ombrel_skip" + std::to_string(counter_++);
        out_ << '\t' << guard->second->guard << '\t' << skip << '\n';
      }
      for (const Site* site : before) write_site(*site);
      const auto replaced = rewrites.find(i);
      if (replaced != rewrites.end()) {
        out_ << '\t' << replaced->second->instruction << '\n';
        continuing = false;
      } else {
        // Statements that share a line (`.def _f; .scl 2; .type 32; .endef`)
        // stay on one line unless a site goes between them.
        const Statement& s = statements[i];
        const bool next_on_line = s.shares_line && i + 1 < statements.size() && statements[i + 1].line == s.line;
        const bool site_between = !after.empty() || (next < sites.size() && sites[next]->statement == i + 1 &&
                                                     sites[next]->anchor == Anchor::Before);
        const bool joins = next_on_line && !site_between && !rewrites.count(i + 1) && !guards.count(i + 1);
        if (s.shares_line && !continuing && s.kind != StatementKind::Label) out_ << '\t';
        out_ << s.text;
        if (joins) out_ << ";\t";
        else if (i + 1 < statements.size() || program_.files[file_].source.ends_with_newline) out_ << '\n';
        continuing = joins;
      }
      for (const Site* site : after) write_site(*site);
      if (!skip.empty()) out_ << skip << ":\n";
      if (statements[i].kind == StatementKind::Label && sized_tables.count(std::string(statements[i].name)))
        write_table_symbol(std::string(statements[i].name));
    }
    write_slots();
    write_imports();
    write_function_list();
    return out_.str();
  }

 private:
  // Clang reads a jump table without a bound check where it knows the
  // index's range (a switch over every value of a narrow field): the image
  // then says nothing of the table's length. A data symbol of the table's
  // size, as g++ gives its named tables, lets the verifier read exactly its
  // entries, each of which it still checks.
  void write_table_symbol(const std::string& label) {
    const DataTable& table = program_.files[file_].tables.at(label);
    out_ << rules_.sized_data_symbol("ombrel.table." + label.substr(local_.size()), table.entries.size() * table.word);
  }

  std::string function_label(size_t function) {
    const auto found = function_labels_.find(function);
    if (found != function_labels_.end()) return found->second;
    if (rules_.pushes_function_symbol()) return function_labels_[function] = program_.functions[function].name;
    return function_labels_[function] = local_ + "ombrel_fn" + std::to_string(function);
  }

  // The operand that pushes an address held in a slot (x86-64) or given as
  // an immediate (i386).
  std::string address_operand(size_t function, const std::string& symbol) {
    if (!template_.address_slots) return "$" + symbol;
    const std::string key = program_.functions[function].group + '\x1f' + symbol;
    auto& slot = slots_[key];
    if (slot.empty()) {
      slot = local_ + "ombrel_slot" + std::to_string(counter_++);
      slot_order_.push_back({program_.functions[function].group, slot, symbol});
    }
    return slot + "(%rip)";
  }

  void adjust(const Site& site, int words) {
    if (site.frame == FrameRule::StackPointer) out_ << "\t.cfi_adjust_cfa_offset " << words * template_.word << '\n';
  }

  void write_site(const Site& site) {
    if (site.kind == probes::Kind::Enter && !rules_.pushes_function_symbol())
      out_ << function_label(site.function) << ":\n";
    int pushed = 0;
    if (has_destination(site.kind)) {
      const Destination& d = site.destination;
      std::string operand = d.text;
      if (d.form == Destination::Form::Direct) operand = address_operand(site.function, d.text);
      out_ << '\t' << template_.push << '\t' << operand << '\n';
      adjust(site, 1);
      ++pushed;
    }
    out_ << '\t' << template_.push << '\t' << address_operand(site.function, function_label(site.function)) << '\n';
    adjust(site, 1);
    ++pushed;
    out_ << "\tcall\t" << rules_.probe_call(program_.architecture, site.kind) << '\n';
    adjust(site, -pushed);
  }

  void write_slots() {
    std::string group = "\x01";
    for (const auto& [slot_group, label, symbol] : slot_order_) {
      if (slot_group != group) {
        group = slot_group;
        out_ << rules_.slot_section(group);
        out_ << "\t.p2align 3\n";
      }
      out_ << label << ":\n\t.quad\t" << symbol << '\n';
    }
  }

  void write_imports() { out_ << rules_.probe_imports(program_.architecture); }

  void write_function_list() {
    const ProgramFile& file = program_.files[file_];
    std::vector<std::string> names;
    for (const auto& [name, function] : file.local_functions) names.push_back(name);
    names.insert(names.end(), file.cold_labels.begin(), file.cold_labels.end());
    out_ << rules_.function_list(names);
  }

  const Program& program_;
  const FormatRules& rules_;
  size_t file_;
  Template template_;
  std::string local_;
  std::ostringstream out_;
  size_t counter_ = 0;
  std::map<size_t, std::string> function_labels_;
  std::map<std::string, std::string> slots_;
  struct Slot {
    std::string group, label, symbol;
  };
  std::vector<Slot> slot_order_;
};

}  // namespace

std::vector<std::string> emit_program(const Program& program, const Placement& placement, const FileRunner& run) {
  const size_t files = program.files.size();
  // The sites are sorted by file, then statement.
  std::vector<std::vector<const Site*>> sites(files);
  for (const auto& site : placement.sites) sites[site.file].push_back(&site);
  std::vector<std::vector<const Rewrite*>> rewrites_of(files);
  for (const auto& rewrite : placement.rewrites) rewrites_of[rewrite.file].push_back(&rewrite);
  std::vector<std::set<std::string>> sized_tables(files);
  for (const auto& jump : placement.inside_jumps) {
    if (!jump.table.empty() && program.files[jump.file].dialect->compiler == Compiler::Clang)
      sized_tables[jump.file].insert(jump.table);
  }
  std::vector<std::string> texts(files);
  const auto write = [&](size_t file) {
    std::map<size_t, const Rewrite*> rewrites;
    std::map<size_t, const Rewrite*> guards;
    for (const Rewrite* rewrite : rewrites_of[file]) {
      rewrites[rewrite->statement] = rewrite;
      if (!rewrite->guard.empty()) guards[rewrite->statement] = rewrite;
    }
    texts[file] = FileWriter(program, file).write(sites[file], rewrites, guards, sized_tables[file]);
  };
  if (run) {
    run(files, write);
  } else {
    for (size_t file = 0; file < files; ++file) write(file);
  }
  return texts;
}

}  // namespace ombrel::assembly
