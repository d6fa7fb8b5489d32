/*
 * Scans a file's directives for clang's marks and returns one of two constant dialects, whose
 * function pointers classify local labels by prefix.
 */
#include "dialect.h"

#include <cctype>

namespace ombrel::assembly {
namespace {

// substr clamps to the text's length, so a shorter text compares unequal and does not throw.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool gcc_debug_label(std::string_view rest) {
  for (std::string_view prefix : {"VL", "BB", "BE", "BI", "EHE"})
    if (starts_with(rest, prefix)) return true;
  return false;
}

bool clang_debug_label(std::string_view rest) {
  for (std::string_view prefix : {"tmp", "func_begin", "func_end", "Lfunc_end"})
    if (starts_with(rest, prefix)) return true;
  return false;
}

const Dialect kGcc{Compiler::Gcc, "gcc", "LSDACSB", "LSDACSE", gcc_debug_label};
const Dialect kClang{Compiler::Clang, "clang", "cst_begin", "cst_end", clang_debug_label};

}  // namespace

const Dialect& dialect_of(const SourceFile& file) {
  for (const Statement& s : file.statements) {
    if (s.kind != StatementKind::Directive) continue;
    if (s.name == ".addrsig") return kClang;
    // Matches anywhere in the operands, so an opening quote or vendor words do not matter.
    if (s.name == ".ident" && s.operands.find("clang version") != std::string_view::npos) return kClang;
  }
  // Also the answer for a file without statements.
  return kGcc;
}

}  // namespace ombrel::assembly
