// What the instrumenter knows about a whole program's assembly: its functions
// (with their split cold parts and aliases), which function each instruction
// belongs to, the call-frame state at each instruction, and the landing pads
// that the exception tables list.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "architecture.h"
#include "dialect.h"
#include "object_format.h"
#include "source.h"

namespace ombrel::assembly {

using ombrel::Architecture;
using ombrel::architecture_named;

// How the canonical frame address is computed at a statement. Probe pushes
// move the stack pointer, so only a stack-pointer-based CFA needs adjusting.
enum class FrameRule { None, StackPointer, OtherRegister, Expression };

struct Function {
  std::string name;
  size_t file = 0;
  bool global = false;  // .globl or .weak: callable from other files
  std::string group;    // COMDAT group, or empty
  size_t entry_statement = 0;   // the entry probe goes after this statement
  std::vector<std::string> cold_parts;
};

// One instruction of a function, or of one of its cold parts.
struct InstructionRef {
  size_t file = 0;
  size_t statement = 0;
  size_t function = 0;  // index into Program::functions (the parent for a cold part)
  FrameRule frame = FrameRule::None;
};

struct LandingPad {
  size_t file = 0;
  size_t statement = 0;  // the label's statement
  size_t function = 0;
};

// A run of pointer-sized words in a data section under one label: a jump
// table (`.long .L5`, or `.long .L5-.L4` relative to its own label) or a
// label-address array (`static void* const table[] = {&&a, &&b}`).
struct DataTable {
  std::string section;
  bool read_only = false;       // .rodata or .data.rel.ro: nothing writes it at run time
  bool only_words = true;       // nothing but .long/.quad entries under the label
  unsigned word = 0;            // bytes per entry
  bool relative = false;        // every entry is `X-label`
  std::vector<std::string> entries;  // the target of each entry
};

struct ProgramFile {
  SourceFile source;
  const Dialect* dialect = nullptr;                // the compiler that wrote it
  std::map<std::string, size_t> local_functions;  // every function name defined here, incl. aliases
  std::map<std::string, size_t> code_labels;      // local labels (".L5") → owning function
  std::unordered_map<size_t, std::vector<std::string>> labels_of_function;  // the same, by function
  std::set<std::string> cold_labels;              // "f.cold" symbols: parts, not functions
  std::set<std::string> data_referenced_labels;   // code labels named in .rodata/.data (jump tables)
  std::set<std::string> code_referenced_labels;   // code labels whose address an instruction takes
  std::map<std::string, size_t> label_statements; // code label → its statement
  std::set<std::string> fall_through_labels;      // code labels nothing in the file jumps to or names
  std::map<std::string, DataTable> tables;        // data label → its words
  std::vector<FrameRule> frames;                   // the rule in force before each statement, and at the end
};

struct Program {
  Architecture architecture = Architecture::x86_64;
  ObjectFormat format = ObjectFormat::Elf;
  std::vector<ProgramFile> files;
  std::vector<Function> functions;
  std::map<std::string, size_t> global_functions;  // name (or alias) → function
  std::vector<InstructionRef> instructions;        // in file and statement order
  std::vector<LandingPad> landing_pads;

  // The function that `symbol` names when referred to from `file`, or none
  // when it is not a function of the program.
  std::optional<size_t> function_named(size_t file, const std::string& symbol) const;
  const FormatRules& rules() const { return format_rules(format); }
  const Statement& statement(size_t file, size_t index) const { return files[file].source.statements[index]; }
};

// Reads the program's files. Throws AssemblyError naming file and line on
// anything it cannot place: an instruction outside a function, an unknown
// call-frame rule, an indirect function, an instrumented probe runtime.
Program build_program(Target target, std::vector<SourceFile> files);

}  // namespace ombrel::assembly
