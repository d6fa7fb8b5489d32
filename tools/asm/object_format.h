// What differs between the object formats whose g++ assembly the instrumenter
// reads: how functions, local labels, sections, COMDAT groups and import
// slots are written, and what a probe site and the probe imports look like.
// Placement works on parsed instructions and asks these rules only for names.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "architecture.h"
#include "probes/probe_kinds.h"
#include "source.h"

namespace ombrel::assembly {

using ombrel::Architecture;

enum class ObjectFormat { Elf, Pe };

// "elf" or "pe".
std::optional<ObjectFormat> object_format_named(std::string_view name);
const char* object_format_name(ObjectFormat format);

// What the instrumented code is built for.
struct Target {
  Architecture architecture = Architecture::x86_64;
  ObjectFormat format = ObjectFormat::Elf;
};

// What a file declares about its symbols, wherever in the file it does.
struct Declarations {
  std::set<std::string> functions;  // symbols declared as functions
  std::set<std::string> globals;    // callable from other files
  std::vector<std::pair<std::string, std::string>> aliases;  // alias → target
};

struct SectionFlags {
  bool code = false;
  std::string group;  // COMDAT group named by the directive itself, or empty
};

class FormatRules {
 public:
  virtual ~FormatRules() = default;

  // --- reading ---
  // Throws AssemblyError for a declaration it cannot instrument.
  virtual void read_declarations(const SourceFile& file, Declarations& out) const = 0;
  // The function a directive ends (".size f, .-f"), or none.
  virtual std::optional<std::string> ends_function(const Statement& directive) const = 0;
  // The flags of `.section name, flags...`, or none when it gives no flags.
  virtual std::optional<SectionFlags> section_flags(const SourceFile& file, const Statement& s, const std::vector<std::string>& args) const = 0;
  // Whether a directive makes the current section a COMDAT of its own name.
  virtual bool makes_comdat(const Statement& directive) const = 0;
  virtual bool is_code_section_name(const std::string& name) const = 0;
  virtual bool is_data_section(const std::string& name) const = 0;
  virtual bool is_read_only_data(const std::string& name) const = 0;
  // What local labels begin with: ".L" or "L".
  virtual std::string_view local_prefix() const = 0;
  // The name a direct branch operand gives, without call decoration (`@PLT`);
  // none when the operand is not one symbol.
  virtual std::optional<std::string> direct_symbol(const std::string& operand) const = 0;
  // The function an import-slot operand (`*` removed) refers to, or none.
  virtual std::optional<std::string> slot_symbol(const std::string& operand) const = 0;
  // The slot a call or jump to a linker stub goes through instead (x86-64
  // `f@PLT`), or none.
  virtual std::optional<std::string> slot_of_stub(Architecture architecture, const std::string& operand) const = 0;
  // The symbol of a C name: itself, or with the underscore that the format
  // adds (`_CAP_X` is `__CAP_X`).
  virtual std::string c_symbol(std::string_view c_name) const = 0;

  // --- writing ---
  // The operand of the probe's call through its import slot.
  virtual std::string probe_call(Architecture architecture, probes::Kind kind) const = 0;
  // Whether the function address is the function's own symbol (true), or a
  // local label that the entry site defines.
  virtual bool pushes_function_symbol() const = 0;
  // The section directive for x86-64 address slots, in `group` if not empty.
  virtual std::string slot_section(const std::string& group) const = 0;
  // A data table, kept once by the linker, that names all seven probes, so
  // that the program imports each of them even when no site of some kind
  // was placed.
  virtual std::string probe_imports(Architecture architecture) const = 0;
  // A non-loaded list of the functions (and cold parts) a file defines, so
  // that the verifier tells the program's code from a library's in an image
  // without debug information; empty where the format has no such section.
  virtual std::string function_list(const std::vector<std::string>& names) const = 0;

  // A file-local data symbol of `bytes` at the place it is written, or
  // empty where the format has none to give.
  virtual std::string sized_data_symbol(const std::string& name, size_t bytes) const = 0;

  std::string probe_symbol(probes::Kind kind) const { return c_symbol(probe_name(kind)); }
  bool is_probe_symbol(const std::string& name) const { return name.rfind(c_symbol("_CAP_"), 0) == 0; }
  bool is_local_label(std::string_view name) const { return name.rfind(local_prefix(), 0) == 0; }
  // Every local label named in `text`.
  std::vector<std::string> local_labels_in(std::string_view text) const;
};

const FormatRules& format_rules(ObjectFormat format);

}  // namespace ombrel::assembly
