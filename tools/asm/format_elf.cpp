// ELF, as g++ writes it on Linux: `.type f, @function` and `.size`, local
// labels `.L5`, COMDAT as `"axG",@progbits,group,comdat`, imports through
// the GOT (`f@GOT`, `f@GOTPCREL(%rip)`, `f@PLT`).
#include <string_view>

#include "assembly_error.h"
#include "object_format.h"
#include "operand_syntax.h"

#include "function_list.h"

namespace ombrel::assembly {
namespace {

class ElfRules final : public FormatRules {
 public:
  void read_declarations(const SourceFile& file, Declarations& out) const override {
    for (const Statement& s : file.statements) {
      if (s.kind != StatementKind::Directive) continue;
      const auto args = split_operands(s.operands);
      if (s.name == ".type" && args.size() == 2) {
        const std::string& type = args[1];
        if (type == "@function" || type == "%function" || type == "STT_FUNC") out.functions.insert(unquote(args[0]));
        // An indirect function's symbol names a resolver that picks the real code at load time, so
        // it is refused instead of being treated as an ordinary function.
        if (type == "@gnu_indirect_function" || type == "%gnu_indirect_function")
          fail_at(file, s, "indirect function '" + unquote(args[0]) + "' is not supported");
      } else if (s.name == ".globl" || s.name == ".global" || s.name == ".weak") {
        for (const auto& name : args) out.globals.insert(unquote(name));
      } else if ((s.name == ".set" || s.name == ".equ" || s.name == ".equiv") && args.size() == 2) {
        // The new name comes first and its target second, as in `.set alias, target`.
        out.aliases.emplace_back(unquote(args[0]), unquote(args[1]));
      }
    }
  }

  // `.size f, .-f` follows the body of f, so the name it returns is the function that ends there.
  std::optional<std::string> ends_function(const Statement& s) const override {
    if (s.name != ".size") return std::nullopt;
    const auto args = split_operands(s.operands);
    if (args.empty()) return std::nullopt;
    return unquote(args[0]);
  }

  // For `.section .text.f,"axG",@progbits,f,comdat` the flags are args[1] and the group is
  // args[3]. A section given by name alone yields nothing, as there are no flags to read.
  std::optional<SectionFlags> section_flags(const SourceFile& file, const Statement& s, const std::vector<std::string>& args) const override {
    if (args.size() < 2) return std::nullopt;
    const std::string flags = unquote(args[1]);
    SectionFlags result;
    result.code = flags.find('x') != std::string::npos;
    if (flags.find('G') != std::string::npos) {
      if (args.size() < 4) fail_at(file, s, "section group without a name");
      result.group = unquote(args[3]);
    }
    return result;
  }

  bool makes_comdat(const Statement&) const override { return false; }

  bool is_code_section_name(const std::string& name) const override {
    return name.rfind(".text", 0) == 0 || name == ".init" || name == ".fini";
  }
  // The prefix ".data" also covers `.data.rel.ro`, so such a section counts both as data and as
  // read-only data.
  bool is_data_section(const std::string& name) const override {
    return name.rfind(".rodata", 0) == 0 || name.rfind(".data", 0) == 0;
  }
  bool is_read_only_data(const std::string& name) const override {
    return name.rfind(".rodata", 0) == 0 || name.rfind(".data.rel.ro", 0) == 0;
  }

  std::string_view local_prefix() const override { return ".L"; }

  std::optional<std::string> direct_symbol(const std::string& operand) const override {
    const auto symbol = elf_call_symbol(operand);
    if (!symbol) return std::nullopt;
    return std::string(*symbol);
  }

  std::optional<std::string> slot_symbol(const std::string& operand) const override {
    const auto symbol = elf_got_slot(operand);
    if (!symbol) return std::nullopt;
    return std::string(*symbol);
  }

  // Code built without -fno-plt calls `f@PLT`, and so does clang's i386 code
  // that is not position-independent, whatever the flag: the call goes
  // through the GOT slot instead, as g++'s -fno-plt writes it, so that the
  // destination is the slot's value, the function itself, not the
  // lazy-binding stub (whose address names no function: a longjmp through
  // it would not be known as one).
  std::optional<std::string> slot_of_stub(Architecture architecture, const std::string& operand) const override {
    if (operand.size() <= 4 || operand.compare(operand.size() - 4, 4, "@PLT") != 0) return std::nullopt;
    const auto symbol = direct_symbol(operand);
    if (!symbol) return std::nullopt;
    return *symbol + (architecture == Architecture::x86_64 ? "@GOTPCREL(%rip)" : "@GOT");
  }

  std::string c_symbol(std::string_view c_name) const override { return std::string(c_name); }

  // i386 is not position-independent here: the slot is addressed absolutely.
  std::string probe_call(Architecture architecture, probes::Kind kind) const override {
    return "*" + probe_symbol(kind) + (architecture == Architecture::x86_64 ? "@GOTPCREL(%rip)" : "@GOT");
  }

  // False makes the writer put a local label such as `.Lombrel_fn3` at the function's enter site
  // and push that instead of the symbol, which another module could override at load time.
  bool pushes_function_symbol() const override { return false; }

  // Slots of a COMDAT function join its group. They refer to a local label inside it, so they have
  // to be discarded together with it when the linker keeps another copy.
  std::string slot_section(const std::string& group) const override {
    if (group.empty()) return "\t.section\t.data.rel.ro.local.ombrel,\"aw\"\n";
    return "\t.section\t.data.rel.ro.local.ombrel,\"awG\",@progbits," + group + ",comdat\n";
  }

  std::string probe_imports(Architecture architecture) const override {
    const bool wide = architecture == Architecture::x86_64;
    std::string text = "\t.section\t.data.rel.ro.ombrel.imports,\"awG\",@progbits,ombrel.imports,comdat\n";
    text += wide ? "\t.p2align 3\n" : "\t.p2align 2\n";
    for (probes::Kind kind : probes::kAllKinds) text += (wide ? "\t.quad\t" : "\t.long\t") + probe_symbol(kind) + '\n';
    return text;
  }

  std::string sized_data_symbol(const std::string& name, size_t bytes) const override {
    return name + ":\n\t.type\t" + name + ",@object\n\t.size\t" + name + ", " + std::to_string(bytes) + "\n";
  }

  // Symbol names need no escapes: letters, digits, '_', '.' and '$'.
  std::string function_list(const std::vector<std::string>& names) const override {
    if (names.empty()) return {};
    std::string text = "\t.section\t" + std::string(kFunctionListSection) + ",\"\",@progbits\n";
    for (const auto& name : names) text += "\t.asciz\t\"" + name + "\"\n";
    return text;
  }
};

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const FormatRules& elf_rules() {
  static const ElfRules rules;
  return rules;
}

}  // namespace ombrel::assembly
