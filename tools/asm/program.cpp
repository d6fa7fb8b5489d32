/*
 * Builds the Program that the placement rules work on from parsed assembly sources. build_program
 * stores the sources first, then runs one FileReader per file in order. A reader gathers the
 * file's declarations, walks its statements once while tracking the current section, function and
 * call-frame state, and resolves the label names it collected only at the end, since a table or an
 * exception record may name a label that comes later. Functions, instructions and landing pads go
 * into vectors shared by the whole program and refer to their file by index. Input the reader
 * cannot account for mostly ends in an error naming the source.
 */
#include "program.h"

#include <algorithm>
#include <cctype>

#include "assembly_error.h"
#include "symbol_names.h"

namespace ombrel::assembly {

// The file's own functions come before the global ones, so a static function hides a global of the
// same name in another file, and a COMDAT copy resolves to the one in the calling file. A symbol
// the format does not accept as a direct name is looked up as written. An empty result means no
// function of the program has that name.
std::optional<size_t> Program::function_named(size_t file, const std::string& symbol) const {
  const std::string name = rules().direct_symbol(symbol).value_or(symbol);
  const auto& local = files[file].local_functions;
  if (const auto found = local.find(name); found != local.end()) return found->second;
  if (const auto found = global_functions.find(name); found != global_functions.end()) return found->second;
  return std::nullopt;
}

namespace {

struct Section {
  std::string name;
  std::string group;
  bool code = false;
  // Sections of the same name in different COMDAT groups are distinct. The separator keeps the two
  // parts apart: without it, name "ab" with group "c" and name "a" with group "bc" would give the
  // same key.
  std::string key() const { return name + '\x1f' + group; }
};

// Reads one file of the program. The object is good for one read(), because its section, function
// and frame state carries over from statement to statement and is not reset.
class FileReader {
 public:
  FileReader(Program& program, size_t file_index)
      : program_(program), rules_(program.rules()), index_(file_index) {}

  void read() {
    prescan();
    auto& statements = file().source.statements;
    // frames[i] is the rule before statement i and frames[i + 1] the rule after it. The extra
    // entry pushed behind the loop lets a site placed after the last statement find its rule too.
    file().frames.reserve(statements.size() + 1);
    for (size_t i = 0; i < statements.size(); ++i) {
      // Taken before the statement is handled, so a .cfi directive changes the rule from the next
      // entry on.
      file().frames.push_back(frame());
      const Statement& s = statements[i];
      switch (s.kind) {
        case StatementKind::Blank: break;
        case StatementKind::Label: on_label(i, s); break;
        case StatementKind::Directive: on_directive(i, s); break;
        case StatementKind::Instruction: on_instruction(i, s); break;
      }
    }
    file().frames.push_back(frame());
    finish();
  }

 private:
  ProgramFile& file() { return program_.files[index_]; }
  const SourceFile& source() { return file().source; }
  // DWARF numbers: 7 is %rsp on x86-64, 4 is %esp on i386.
  int stack_pointer_register() const { return program_.architecture == Architecture::x86_64 ? 7 : 4; }

  // Function types, visibility and aliases are declared anywhere in the file.
  void prescan() {
    // Needed before the walk: on_label tells a function from an ordinary label by these
    // declarations, and a .type or .globl may stand after the label it describes.
    rules_.read_declarations(source(), declared_);
    file().dialect = &dialect_of(source());
  }

  // In data, a label opens a table that collects the words after it. In code, it starts a
  // function, continues one as its cold part, or is a plain label of the current function.
  void on_label(size_t index, const Statement& s) {
    if (!section_.code) {
      if (section_.name.rfind(".gcc_except_table", 0) == 0) on_except_label(std::string(s.name));
      if (rules_.is_data_section(section_.name)) {
        DataTable& table = file().tables[std::string(s.name)];
        table.section = section_.name;
        table.read_only = rules_.is_read_only_data(section_.name);
        table_ = s.name;
      }
      return;
    }
    const std::string name(s.name);
    // A reference into the map, so the assignments below change what later statements of this
    // section belong to. A section seen for the first time starts with no function.
    auto& current = current_function_[section_.key()];
    if (declared_.functions.count(name)) {
      if (rules_.is_probe_symbol(name))
        fail_at(source(), s, "defines probe '" + name + "': the profiler runtime is never instrumented");
      // A cold part gets no Function of its own: its instructions are credited to the parent, so
      // it has no entry site and jumps between the two count as internal. Both names must be
      // declared functions, otherwise the label is taken as a function in its own right.
      if (const auto parent = cold_parent(name); parent && declared_.functions.count(*parent)) {
        const auto found = file().local_functions.find(*parent);
        if (found == file().local_functions.end())
          fail_at(source(), s, "cold part '" + name + "' comes before its function '" + *parent + "'");
        program_.functions[found->second].cold_parts.push_back(name);
        file().cold_labels.insert(name);
        file().code_labels[name] = found->second;
        current = found->second;
        return;
      }
      Function function;
      function.name = name;
      function.file = index_;
      function.global = declared_.globals.count(name) > 0;
      function.group = section_.group;
      // Provisional: a .cfi_startproc before the first instruction moves it forward.
      function.entry_statement = index;
      const size_t id = program_.functions.size();
      program_.functions.push_back(function);
      file().local_functions[name] = id;
      current = id;
      entry_pending_ = id;
      return;
    }
    // A code label outside any function is not recorded, so a jump to it is later reported as not
    // reaching code of any function.
    if (current) {
      file().code_labels[name] = *current;
      file().label_statements[name] = index;
    }
  }

  void on_instruction(size_t index, const Statement& s) {
    // Once code has begun, a later .cfi_startproc must not move the function's entry past it.
    entry_pending_.reset();
    if (!section_.code) fail_at(source(), s, "instruction in data section '" + section_.name + "'");
    const auto current = current_function_[section_.key()];
    if (!current) fail_at(source(), s, "instruction outside any function");
    program_.instructions.push_back({index_, index, *current, frame()});
    // Branch targets count here, unlike in the set below: any label an instruction names can be
    // reached other than by falling through.
    for (auto& label : rules_.local_labels_in(s.operands)) instruction_labels_named_.insert(label);
    // A label named in an operand other than a branch target: its address
    // is taken (`leaq .L3(%rip), %rax` for `&&label`).
    if (s.name.empty() || s.name[0] == 'j' || s.name.rfind("call", 0) == 0 || s.name.rfind("loop", 0) == 0) return;
    for (auto& label : rules_.local_labels_in(s.operands)) code_labels_named_.insert(std::move(label));
  }

  FrameRule frame() const {
    // Outside .cfi_startproc and .cfi_endproc no frame is described, whatever cfa_ still holds.
    if (!cfi_active_) return FrameRule::None;
    return cfa_;
  }

  // Accepts a name, with or without '%', or a DWARF number. On x86-64 "%rsp" and "7" both give
  // StackPointer, while "%rbp" and "6" give OtherRegister; the offset from the register is not
  // tracked.
  FrameRule rule_for_register(const std::string& text, const Statement& s) {
    std::string name = std::string(trim(text));
    if (!name.empty() && name.front() == '%') name.erase(0, 1);
    int number = -1;
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      number = std::stoi(name);
    } else if (name == "rsp" || name == "esp") {
      number = stack_pointer_register();
    } else if (!name.empty()) {
      return FrameRule::OtherRegister;
    } else {
      fail_at(source(), s, "call-frame register missing");
    }
    return number == stack_pointer_register() ? FrameRule::StackPointer : FrameRule::OtherRegister;
  }

  // Handles frame rules written as raw DWARF bytes. What matters is whether they change how the
  // frame address is computed; rules for saved registers leave cfa_ alone.
  void on_cfi_escape(const Statement& s) {
    std::vector<unsigned> bytes;
    // Base 0 lets stoul take both 0x-prefixed and decimal bytes.
    for (const auto& item : split_operands(s.operands)) bytes.push_back(static_cast<unsigned>(std::stoul(item, nullptr, 0)));
    if (bytes.empty()) return;
    const unsigned op = bytes[0];
    // The DWARF operation "register plus offset" is 0x70 plus the register number: 0x77 for %rsp,
    // 0x74 for %esp.
    const auto sp_breg = static_cast<unsigned>(0x70 + stack_pointer_register());
    switch (op) {
      case 0x0f:  // DW_CFA_def_cfa_expression
        // bytes[1] is the expression's length and bytes[2] its first operation. On i386,
        // 0xf,0x3,0x75,0x7c,0x6 starts from register 5, %ebp, and is accepted; 0x74 in third place
        // would be refused.
        if (bytes.size() > 2 && bytes[2] == sp_breg)
          fail_at(source(), s, "call-frame address as an expression of the stack pointer is not supported");
        cfa_ = FrameRule::Expression;
        return;
      case 0x0c:  // DW_CFA_def_cfa
      case 0x0d:  // DW_CFA_def_cfa_register
        if (bytes.size() > 1)
          cfa_ = static_cast<int>(bytes[1]) == stack_pointer_register() ? FrameRule::StackPointer : FrameRule::OtherRegister;
        return;
      case 0x0e:  // DW_CFA_def_cfa_offset
      case 0x10:  // DW_CFA_expression: a saved register's rule
      case 0x16:  // DW_CFA_val_expression
      case 0x2e:  // DW_CFA_GNU_args_size
      case 0x05:  // DW_CFA_offset_extended
      case 0x11:  // DW_CFA_offset_extended_sf
        return;
      default:
        if (op >= 0x80) return;  // DW_CFA_offset with the register in the low bits
        fail_at(source(), s, "unknown call-frame escape " + std::to_string(op));
    }
  }

  void on_directive(size_t index, const Statement& s) {
    const std::string d(s.name);
    const auto args = split_operands(s.operands);
    if (d == ".text") {
      switch_to({".text", "", true});
    } else if (d == ".data" || d == ".bss") {
      switch_to({d, "", false});
    } else if (d == ".section" || d == ".pushsection") {
      if (d == ".pushsection") pushed_.push_back(section_);
      switch_to(parse_section(args, s));
    } else if (d == ".popsection") {
      if (pushed_.empty()) fail_at(source(), s, ".popsection without .pushsection");
      // A copy, because pop_back destroys the element.
      const Section back = pushed_.back();
      pushed_.pop_back();
      switch_to(back);
    } else if (d == ".previous") {
      std::swap(section_, previous_);
    } else if (d == ".subsection") {
      fail_at(source(), s, "subsections are not supported");
    } else if (const auto ended = rules_.ends_function(s); ended && section_.code) {
      const std::string& name = *ended;
      auto& current = current_function_[section_.key()];
      // The end of some other symbol must not close the current function. The name of a cold part
      // is accepted as well, since there the current function is the parent and bears a different
      // name.
      if (current && (program_.functions[*current].name == name || file().cold_labels.count(name))) current.reset();
    } else if (rules_.makes_comdat(s)) {
      // The section's own name is its group; later switches to it find it so.
      section_.group = section_.name;
      // Stored with its group, so that a later switch by name alone returns to the same key and
      // thus to the same current function.
      known_sections_[section_.name] = section_;
    } else if (d.rfind(".cfi_", 0) == 0) {
      on_cfi(index, s, args);
    } else if (section_.name.rfind(".gcc_except_table", 0) == 0) {
      on_except_table(s, args);
    } else if (rules_.is_data_section(section_.name) &&
               (d == ".long" || d == ".quad" || d == ".int" || d == ".4byte" || d == ".8byte")) {
      // Recorded even when no table is open: a label named in data can be reached through it, so
      // it must not pass for a fall-through label.
      for (auto& label : rules_.local_labels_in(s.operands)) data_labels_.insert(std::move(label));
      if (!table_.empty()) add_table_words(d == ".quad" || d == ".8byte" ? 8 : 4, args);
    } else if (!table_.empty()) {
      // Other data under the table's label mixes it; anything that emits
      // nothing here (.ident, .type, alignment) leaves it as it is.
      static const std::set<std::string> data = {".byte", ".value", ".short", ".2byte", ".word", ".string",
                                                 ".ascii", ".asciz", ".zero", ".skip", ".space", ".fill",
                                                 ".octa", ".float", ".double", ".sleb128", ".uleb128"};
      if (data.count(d)) file().tables[table_].only_words = false;
    }
  }

  // Adds the words of one directive to the open table. A change of word size or a mix of absolute
  // and relative entries clears only_words, but the entries are still kept.
  void add_table_words(unsigned word, const std::vector<std::string>& args) {
    DataTable& table = file().tables[table_];
    if (table.word != 0 && table.word != word) table.only_words = false;
    table.word = word;
    const std::string relative_tail = "-" + table_;
    for (const auto& arg : args) {
      std::string entry = std::string(trim(arg));
      // Under table .L4, the entry ".L3-.L4" ends in "-.L4", so it is relative and stored as
      // ".L3"; a plain ".L3" is absolute.
      const bool relative = entry.size() > relative_tail.size() &&
                            entry.compare(entry.size() - relative_tail.size(), relative_tail.size(), relative_tail) == 0;
      if (relative) entry = std::string(trim(entry.substr(0, entry.size() - relative_tail.size())));
      // The first entry decides the table's form, and later ones are held to it.
      if (table.entries.empty()) table.relative = relative;
      else if (table.relative != relative) table.only_words = false;
      table.entries.push_back(entry);
    }
  }

  void on_cfi(size_t index, const Statement& s, const std::vector<std::string>& args) {
    const std::string d(s.name);
    if (d == ".cfi_startproc") {
      cfi_active_ = true;
      // A plain .cfi_startproc begins with the frame address based on the stack pointer. With
      // "simple" the assembler emits no initial rules, so nothing is known until a directive sets
      // one.
      cfa_ = (!args.empty() && args[0] == "simple") ? FrameRule::None : FrameRule::StackPointer;
      remembered_.clear();
      // The entry site goes after this statement, so moving the entry here puts the probe inside
      // the frame description, where its own frame directives are valid.
      if (entry_pending_) program_.functions[*entry_pending_].entry_statement = index;
      entry_pending_.reset();
    } else if (d == ".cfi_endproc") {
      cfi_active_ = false;
    } else if (d == ".cfi_def_cfa") {
      if (args.size() != 2) fail_at(source(), s, "malformed .cfi_def_cfa");
      cfa_ = rule_for_register(args[0], s);
    } else if (d == ".cfi_def_cfa_register") {
      if (args.size() != 1) fail_at(source(), s, "malformed .cfi_def_cfa_register");
      cfa_ = rule_for_register(args[0], s);
    } else if (d == ".cfi_remember_state") {
      // Only the rule is saved. States nest, so each restore takes back the latest one remembered.
      remembered_.push_back(cfa_);
    } else if (d == ".cfi_restore_state") {
      if (remembered_.empty()) fail_at(source(), s, ".cfi_restore_state without .cfi_remember_state");
      cfa_ = remembered_.back();
      remembered_.pop_back();
    } else if (d == ".cfi_escape") {
      on_cfi_escape(s);
    } else {
      static const std::set<std::string> register_rules = {
          ".cfi_def_cfa_offset", ".cfi_adjust_cfa_offset", ".cfi_offset", ".cfi_rel_offset", ".cfi_val_offset",
          ".cfi_restore", ".cfi_register", ".cfi_same_value", ".cfi_undefined", ".cfi_personality",
          ".cfi_lsda", ".cfi_signal_frame", ".cfi_sections", ".cfi_return_column", ".cfi_label"};
      // Refused rather than skipped, as an unknown directive might change the frame address
      // without cfa_ following.
      if (!register_rules.count(d)) fail_at(source(), s, "unknown call-frame directive");
    }
  }

  // A call-site record is four ULEB128 values: start, length, landing pad
  // (relative to LPStart, or 0 for none) and action. g++ writes each as
  // `.uleb128`; clang writes a zero (no pad, a cleanup's action) and the
  // action as `.byte`, which is the same byte.
  void on_except_table(const Statement& s, const std::vector<std::string>& args) {
    if ((s.name != ".uleb128" && s.name != ".byte") || !in_call_sites_) return;
    // Flattened across directives, so a record may be spread over several lines or share one; only
    // the position in the list counts.
    for (const auto& value : args) call_site_values_.push_back(value);
  }

  void on_except_label(const std::string& name) {
    const std::string prefix(rules_.local_prefix());
    const Dialect& dialect = *file().dialect;
    if (name.rfind(prefix + std::string(dialect.call_sites_begin), 0) == 0) {
      in_call_sites_ = true;
      call_site_values_.clear();
    } else if (name.rfind(prefix + std::string(dialect.call_sites_end), 0) == 0 && in_call_sites_) {
      in_call_sites_ = false;
      // The landing pad is the third value of each record, hence indexes 2, 6, 10 and so on. From
      // the values .LEHB0-.LFB0, .LEHE0-.LEHB0, .L5-.LFB0, 0 it takes ".L5".
      for (size_t i = 2; i < call_site_values_.size(); i += 4) {
        const std::string& pad = call_site_values_[i];
        if (pad == "0") continue;
        const size_t minus = pad.find('-');
        // With no '-' in the value, minus is npos and substr keeps the whole text. The set folds
        // pads shared by several call sites into one.
        landing_pad_names_.insert(std::string(trim(pad.substr(0, minus))));
      }
    }
  }

  // Flags given in the directive decide and are remembered. Without them an earlier declaration of
  // the same name applies, and failing that the name alone tells whether the section holds code.
  Section parse_section(const std::vector<std::string>& args, const Statement& s) {
    if (args.empty()) fail_at(source(), s, "section without a name");
    Section section;
    section.name = unquote(args[0]);
    if (const auto flags = rules_.section_flags(source(), s, args)) {
      section.code = flags->code;
      section.group = flags->group;
      known_sections_[section.name] = section;
    } else if (const auto known = known_sections_.find(section.name); known != known_sections_.end()) {
      section = known->second;
    } else {
      section.code = rules_.is_code_section_name(section.name);
    }
    return section;
  }

  void switch_to(const Section& next) {
    // A table does not continue across a section switch; words after it need a new label.
    table_.clear();
    previous_ = section_;
    section_ = next;
  }

  // Runs after the last statement, when the file's labels are all known. Aliases come last, but
  // the global names in build_program depend on them being in local_functions.
  void finish() {
    for (const auto& name : landing_pad_names_) {
      const auto label = file().label_statements.find(name);
      const auto owner = file().code_labels.find(name);
      if (label == file().label_statements.end() || owner == file().code_labels.end())
        throw AssemblyError("input '" + source().path + "': landing pad '" + name + "' is not a label of any function");
      program_.landing_pads.push_back({index_, label->second, owner->second});
    }
    // Keeps only names that turned out to be code labels of this file; labels of other data drop
    // out.
    for (const auto& label : data_labels_)
      if (file().code_labels.count(label)) file().data_referenced_labels.insert(label);
    for (const auto& label : code_labels_named_)
      if (file().code_labels.count(label)) file().code_referenced_labels.insert(label);
    // `.LVL3:` and the like: local labels that only debug information names
    // (no instruction, table or landing pad), so no path arrives there but
    // the one falling through.
    for (const auto& [label, owner] : file().code_labels) {
      // Placement may step over such a label when it puts a site after a call. One that a jump,
      // table or landing pad names must stay out of this set, or the site would end up on a path
      // that did not come from the call.
      if (rules_.is_local_label(label) && !instruction_labels_named_.count(label) && !data_labels_.count(label) &&
          !landing_pad_names_.count(label))
        file().fall_through_labels.insert(label);
      file().labels_of_function[owner].push_back(label);
    }
    for (const auto& [alias, target] : declared_.aliases) {
      const auto found = file().local_functions.find(target);
      if (found == file().local_functions.end()) continue;
      // The alias shares its target's function id, so a call by either name reaches the same
      // Function.
      file().local_functions[alias] = found->second;
    }
  }

 public:
  // Lets build_program test alias names, which have no Function of their own: a global alias may
  // stand for a static function. Valid only after read().
  bool is_global(const std::string& name) const { return declared_.globals.count(name) > 0; }

 private:
  Program& program_;
  const FormatRules& rules_;
  size_t index_;
  Declarations declared_;
  Section section_{".text", "", true};
  Section previous_{".text", "", true};
  std::vector<Section> pushed_;
  std::map<std::string, Section> known_sections_;
  // By Section::key(), so that code resumed after a detour through another section still belongs
  // to the function left open there.
  std::map<std::string, std::optional<size_t>> current_function_;
  // Set from a function's label until its first instruction or .cfi_startproc.
  std::optional<size_t> entry_pending_;
  bool cfi_active_ = false;
  FrameRule cfa_ = FrameRule::None;
  std::vector<FrameRule> remembered_;
  std::string table_;  // the data label whose words follow, or empty
  std::set<std::string> code_labels_named_;
  std::set<std::string> instruction_labels_named_;  // by any operand, branch targets too
  bool in_call_sites_ = false;
  std::vector<std::string> call_site_values_;
  std::set<std::string> landing_pad_names_;
  std::set<std::string> data_labels_;
};

}  // namespace

Program build_program(Target target, std::vector<SourceFile> files) {
  Program program;
  program.architecture = target.architecture;
  program.format = target.format;
  // Every file is in place before reading starts, so the vector does not grow and move its
  // elements while a reader holds references into them.
  for (auto& source : files) program.files.push_back(ProgramFile{std::move(source)});
  for (size_t i = 0; i < program.files.size(); ++i) {
    FileReader reader(program, i);
    reader.read();
    for (const auto& [name, id] : program.files[i].local_functions) {
      const bool global = program.functions[id].global || reader.is_global(name);
      // emplace leaves an existing entry alone, so the first file in input order wins.
      if (global) program.global_functions.emplace(name, id);  // the first COMDAT copy stands for all
    }
  }
  return program;
}

}  // namespace ombrel::assembly
