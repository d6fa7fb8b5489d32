// PE/COFF, as mingw-w64's g++ writes it for i386 Windows: functions declared
// with `.def _f; .scl 2; .type 32; .endef` and never sized, local labels
// `L5`, COMDAT as a `.text$name` section followed by `.linkonce`, C names
// with a leading underscore and stdcall names with `@N`, imports through
// `__imp_` slots (`call *__imp__CreateThread@24`).
#include <string_view>

#include "object_format.h"
#include "operand_syntax.h"

namespace ombrel::assembly {
namespace {

constexpr std::string_view kImportPrefix = "__imp_";
constexpr std::string_view kFunctionType = "32";  // COFF: derived type function, base type none

class PeRules final : public FormatRules {
 public:
  // `.def` opens a symbol's record; `.scl` gives its storage class (2
  // external, 3 static), `.type 32` makes it a function, `.endef` closes it.
  // The same records stand at the end of a file for functions it only calls;
  // those never become functions, as no label of theirs is code here.
  void read_declarations(const SourceFile& file, Declarations& out) const override {
    std::string symbol;
    for (const Statement& s : file.statements) {
      if (s.kind != StatementKind::Directive) continue;
      const auto args = split_operands(s.operands);
      if (s.name == ".def" && args.size() == 1) {
        symbol = unquote(args[0]);
      } else if (s.name == ".endef") {
        symbol.clear();
      } else if (s.name == ".type" && args.size() == 1 && !symbol.empty()) {
        if (args[0] == kFunctionType) out.functions.insert(symbol);
      } else if (s.name == ".globl" || s.name == ".global" || s.name == ".weak") {
        for (const auto& name : args) out.globals.insert(unquote(name));
      } else if ((s.name == ".set" || s.name == ".equ" || s.name == ".equiv") && args.size() == 2) {
        out.aliases.emplace_back(unquote(args[0]), unquote(args[1]));
      }
    }
  }

  // Nothing sizes a function: it lasts until the next one in its section.
  std::optional<std::string> ends_function(const Statement&) const override { return std::nullopt; }

  std::optional<SectionFlags> section_flags(const SourceFile&, const Statement&,
                                            const std::vector<std::string>& args) const override {
    if (args.size() < 2) return std::nullopt;
    SectionFlags result;
    result.code = unquote(args[1]).find('x') != std::string::npos;
    if (is_comdat_name(unquote(args[0]))) result.group = unquote(args[0]);
    return result;
  }

  bool makes_comdat(const Statement& s) const override { return s.name == ".linkonce"; }

  bool is_code_section_name(const std::string& name) const override { return name.rfind(".text", 0) == 0; }
  bool is_data_section(const std::string& name) const override {
    return name.rfind(".rdata", 0) == 0 || name.rfind(".data", 0) == 0;
  }
  bool is_read_only_data(const std::string& name) const override { return name.rfind(".rdata", 0) == 0; }

  std::string_view local_prefix() const override { return "L"; }

  // `@N` belongs to a stdcall name; there is no call decoration.
  std::optional<std::string> direct_symbol(const std::string& operand) const override {
    if (!is_pe_symbol(operand)) return std::nullopt;
    return unquote(operand);
  }

  std::optional<std::string> slot_symbol(const std::string& operand) const override {
    if (operand.rfind(kImportPrefix, 0) != 0) return std::nullopt;
    const auto symbol = direct_symbol(operand);
    if (!symbol) return std::nullopt;
    return symbol->substr(kImportPrefix.size());
  }

  // Calls written as direct calls to a DLL's function reach a linker-made
  // `jmp *slot` stub that the assembly cannot tell from a function of an
  // archive: they stay as written, the destination the symbol's address.
  std::optional<std::string> slot_of_stub(Architecture, const std::string&) const override { return std::nullopt; }
  std::string sized_data_symbol(const std::string&, size_t) const override { return {}; }

  std::string c_symbol(std::string_view c_name) const override { return "_" + std::string(c_name); }

  std::string probe_call(Architecture, probes::Kind kind) const override {
    return "*" + std::string(kImportPrefix) + probe_symbol(kind);
  }

  // i386 code is not relocated by a base register: `pushl $_f`.
  bool pushes_function_symbol() const override { return true; }

  // Only x86-64 code pushes addresses from slots; this format is i386 only.
  std::string slot_section(const std::string&) const override { return {}; }

  // The import slots themselves are named, so that each probe is imported.
  // The PE image's linker map tells the program's code apart instead.
  std::string function_list(const std::vector<std::string>&) const override { return {}; }

  std::string probe_imports(Architecture) const override {
    std::string text = "\t.section\t.rdata$ombrel_imports,\"dr\"\n\t.linkonce discard\n\t.p2align 2\n";
    for (probes::Kind kind : probes::kAllKinds) text += "\t.long\t" + std::string(kImportPrefix) + probe_symbol(kind) + '\n';
    return text;
  }

 private:
  static bool is_comdat_name(const std::string& name) { return name.find('$') != std::string::npos; }
};

}  // namespace

const FormatRules& pe_rules() {
  static const PeRules rules;
  return rules;
}

}  // namespace ombrel::assembly
