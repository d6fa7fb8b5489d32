#include "emit.h"

#include <map>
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
  const char* import_slot_format;  // %s: probe name
  int word;
  bool address_slots;
};

constexpr Template kI386{"pushl", "*%s@GOT", 4, false};
constexpr Template kX86_64{"pushq", "*%s@GOTPCREL(%%rip)", 8, true};

class FileWriter {
 public:
  FileWriter(const Program& program, size_t file)
      : program_(program), file_(file),
        template_(program.architecture == Architecture::x86_64 ? kX86_64 : kI386) {}

  std::string write(const std::vector<const Site*>& sites, const std::map<size_t, const Rewrite*>& rewrites,
                    const std::map<size_t, const Rewrite*>& guards) {
    const auto& statements = program_.files[file_].source.statements;
    size_t next = 0;
    for (size_t i = 0; i < statements.size(); ++i) {
      std::vector<const Site*> before;
      std::vector<const Site*> after;
      for (; next < sites.size() && sites[next]->statement == i; ++next)
        (sites[next]->anchor == Anchor::Before ? before : after).push_back(sites[next]);
      const auto guard = guards.find(i);
      std::string skip;
      if (guard != guards.end()) {
        skip = ".Lombrel_skip" + std::to_string(counter_++);
        out_ << '\t' << guard->second->guard << '\t' << skip << '\n';
      }
      for (const Site* site : before) write_site(*site);
      const auto replaced = rewrites.find(i);
      if (replaced != rewrites.end()) {
        out_ << '\t' << replaced->second->instruction << '\n';
      } else {
        out_ << statements[i].text;
        if (i + 1 < statements.size() || program_.files[file_].source.ends_with_newline) out_ << '\n';
      }
      for (const Site* site : after) write_site(*site);
      if (!skip.empty()) out_ << skip << ":\n";
    }
    write_slots();
    write_imports();
    return out_.str();
  }

 private:
  std::string function_label(size_t function) {
    const auto found = function_labels_.find(function);
    if (found != function_labels_.end()) return found->second;
    return function_labels_[function] = ".Lombrel_fn" + std::to_string(function);
  }

  // The operand that pushes an address held in a slot (x86-64) or given as
  // an immediate (i386).
  std::string address_operand(size_t function, const std::string& symbol) {
    if (!template_.address_slots) return "$" + symbol;
    const std::string key = program_.functions[function].group + '\x1f' + symbol;
    auto& slot = slots_[key];
    if (slot.empty()) {
      slot = ".Lombrel_slot" + std::to_string(counter_++);
      slot_order_.push_back({program_.functions[function].group, slot, symbol});
    }
    return slot + "(%rip)";
  }

  void adjust(const Site& site, int words) {
    if (site.frame == FrameRule::StackPointer) out_ << "\t.cfi_adjust_cfa_offset " << words * template_.word << '\n';
  }

  void write_site(const Site& site) {
    if (site.kind == SiteKind::Enter) out_ << function_label(site.function) << ":\n";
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
    char slot[128];
    std::snprintf(slot, sizeof slot, template_.import_slot_format, std::string(probe_name(site.kind)).c_str());
    out_ << "\tcall\t" << slot << '\n';
    adjust(site, -pushed);
  }

  void write_slots() {
    std::string group = "\x01";
    for (const auto& [slot_group, label, symbol] : slot_order_) {
      if (slot_group != group) {
        group = slot_group;
        if (group.empty()) out_ << "\t.section\t.data.rel.ro.local.ombrel,\"aw\"\n";
        else out_ << "\t.section\t.data.rel.ro.local.ombrel,\"awG\",@progbits," << group << ",comdat\n";
        out_ << "\t.p2align 3\n";
      }
      out_ << label << ":\n\t.quad\t" << symbol << '\n';
    }
  }

  // Every file names all seven probes, in one COMDAT group that the linker
  // keeps once, so the program imports each of them even when no site of
  // some kind was placed.
  void write_imports() {
    const bool wide = template_.word == 8;
    out_ << "\t.section\t.data.rel.ro.ombrel.imports,\"awG\",@progbits,ombrel.imports,comdat\n";
    out_ << "\t.p2align " << (wide ? 3 : 2) << '\n';
    for (SiteKind kind : kAllSiteKinds) out_ << (wide ? "\t.quad\t" : "\t.long\t") << probe_name(kind) << '\n';
  }

  const Program& program_;
  size_t file_;
  Template template_;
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

std::vector<std::string> emit_program(const Program& program, const Placement& placement) {
  std::vector<std::string> texts;
  for (size_t file = 0; file < program.files.size(); ++file) {
    std::vector<const Site*> sites;
    for (const auto& site : placement.sites)
      if (site.file == file) sites.push_back(&site);
    std::map<size_t, const Rewrite*> rewrites;
    std::map<size_t, const Rewrite*> guards;
    for (const auto& rewrite : placement.rewrites) {
      if (rewrite.file != file) continue;
      rewrites[rewrite.statement] = &rewrite;
      if (!rewrite.guard.empty()) guards[rewrite.statement] = &rewrite;
    }
    texts.push_back(FileWriter(program, file).write(sites, rewrites, guards));
  }
  return texts;
}

}  // namespace ombrel::assembly
