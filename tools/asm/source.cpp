#include "source.h"

#include <cctype>

#include "assembly_error.h"

namespace ombrel::assembly {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string unquote(std::string_view text) {
  // Quotes come off only as a pair: a lone quote stays, and escapes inside are left as written.
  text = trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

void fail_at(const SourceFile& file, const Statement& statement, const std::string& cause) {
  throw AssemblyError("input '" + file.path + ":" + std::to_string(statement.line) + "': " + cause + " (" +
                      std::string(trim(statement.text)) + ")");
}

namespace {

bool is_symbol_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == '@';
}

// Splits one physical line into statements at ';' and drops a '#' comment,
// both only outside string literals.
std::vector<std::string_view> split_statements(std::string_view line) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t begin = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string.
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '#') {
      line = line.substr(0, i);
      break;
    } else if (c == ';') {
      parts.push_back(line.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  // The last piece may be empty, as after a closing ';' or on an empty line; classify adds nothing
  // for it.
  parts.push_back(line.substr(begin < line.size() ? begin : line.size()));
  return parts;
}

// Prefixes that GNU as accepts on the line of the instruction they modify.
bool is_prefix(std::string_view word) {
  for (std::string_view p : {"rep", "repz", "repe", "repnz", "repne", "lock", "notrack", "bnd", "data16",
                             "data32", "addr32", "addr16", "rex", "rex64", "cs", "ds", "ss", "es"}) {
    if (word == p) return true;
  }
  return false;
}

void classify(std::string_view body, Statement& statement, std::vector<Statement>& out) {
  body = trim(body);
  // Leading labels ("name:"), possibly several, each become a statement.
  while (!body.empty()) {
    size_t end = 0;
    if (body.front() == '"') {
      end = body.find('"', 1);
      if (end == std::string_view::npos) break;
      ++end;
    } else {
      while (end < body.size() && is_symbol_char(body[end])) ++end;
    }
    if (end == 0 || end >= body.size() || body[end] != ':') break;
    Statement label = statement;
    label.kind = StatementKind::Label;
    label.name = body.substr(0, end);
    label.text = body.substr(0, end + 1);
    out.push_back(label);
    body = trim(body.substr(end + 1));
  }
  if (body.empty()) return;
  Statement item = statement;
  item.text = body;
  size_t word_end = 0;
  while (word_end < body.size() && !std::isspace(static_cast<unsigned char>(body[word_end]))) ++word_end;
  std::string_view word = body.substr(0, word_end);
  std::string_view rest = trim(body.substr(word_end));
  if (word.front() == '.') {
    item.kind = StatementKind::Directive;
  } else {
    item.kind = StatementKind::Instruction;
    const char* first_prefix = nullptr;
    while (is_prefix(word) && !rest.empty()) {
      if (first_prefix == nullptr) first_prefix = word.data();
      item.prefix = std::string_view(first_prefix, static_cast<size_t>(word.data() + word.size() - first_prefix));
      size_t next = 0;
      while (next < rest.size() && !std::isspace(static_cast<unsigned char>(rest[next]))) ++next;
      word = rest.substr(0, next);
      rest = trim(rest.substr(next));
    }
  }
  item.name = word;
  item.operands = rest;
  out.push_back(item);
}

}  // namespace

SourceFile parse_source(std::string path, std::string owned) {
  SourceFile file;
  file.path = std::move(path);
  file.text = std::make_shared<const std::string>(std::move(owned));
  std::string_view text = *file.text;
  file.ends_with_newline = text.empty() || text.back() == '\n';
  int number = 0;
  while (!text.empty() || number == 0) {
    const size_t newline = text.find('\n');
    std::string_view physical = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    ++number;
    std::vector<Statement> line_statements;
    Statement base;
    base.line = number;
    for (std::string_view part : split_statements(physical)) classify(part, base, line_statements);
    if (line_statements.size() == 1) {
      // Alone on its line: keep the line exactly, comments and all.
      line_statements.front().text = physical;
    } else if (line_statements.empty()) {
      Statement blank = base;
      blank.text = physical;
      line_statements.push_back(blank);
    } else {
      for (auto& s : line_statements) s.shares_line = true;
    }
    for (auto& s : line_statements) file.statements.push_back(std::move(s));
    if (text.empty()) break;
  }
  return file;
}

std::vector<std::string> split_operands(std::string_view operands) {
  std::vector<std::string> parts;
  int depth = 0;
  bool quoted = false;
  size_t begin = 0;
  for (size_t i = 0; i < operands.size(); ++i) {
    const char c = operands[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.emplace_back(trim(operands.substr(begin, i - begin)));
      begin = i + 1;
    }
  }
  std::string_view last = trim(operands.substr(begin));
  // No operands give an empty list, but a trailing comma counts: `a,` gives `a` and an empty part.
  if (!last.empty() || !parts.empty()) parts.emplace_back(last);
  return parts;
}

}  // namespace ombrel::assembly
