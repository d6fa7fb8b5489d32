// GNU assembler text as g++ writes it, split into statements. Every statement
// keeps the text it came from, so that the instrumenter can copy through what
// it does not change, byte for byte.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::assembly {

enum class StatementKind { Blank, Label, Directive, Instruction };

// Views into the text of the SourceFile that holds it: a large program's
// assembly is millions of statements, and copies of their parts would cost
// several times the text itself.
struct Statement {
  StatementKind kind = StatementKind::Blank;
  std::string_view text;      // the statement as written (whole physical line when it is alone on it)
  int line = 0;               // 1-based physical line
  std::string_view name;      // label name, directive (".section") or mnemonic ("call"), prefixes removed
  std::string_view operands;  // the rest, trimmed, comments removed
  std::string_view prefix;    // instruction prefixes as written ("rep", "notrack"), or empty
  bool shares_line = false;   // another statement stands on the same physical line
};

struct SourceFile {
  std::string path;
  std::shared_ptr<const std::string> text;  // what the statements view
  std::vector<Statement> statements;
  bool ends_with_newline = true;
};

SourceFile parse_source(std::string path, std::string text);

// Splits directive operands at top-level commas (not inside quotes or parentheses).
std::vector<std::string> split_operands(std::string_view operands);

std::string_view trim(std::string_view text);

// A name without the quotes that may surround it.
std::string unquote(std::string_view text);

// Throws AssemblyError "input 'file:line': cause (statement)".
[[noreturn]] void fail_at(const SourceFile& file, const Statement& statement, const std::string& cause);

}  // namespace ombrel::assembly
