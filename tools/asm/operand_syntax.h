// The few shapes of operand text the instrumenter must recognise in every
// statement it reads: symbol names, numeric local labels, GOT slots and
// addresses below the stack pointer. Written out by hand rather than as
// regular expressions, which took a quarter of a large link's instrumenting
// time; each function says the expression it stands for.
#pragma once

#include <optional>
#include <string_view>

namespace ombrel::assembly {

constexpr bool is_symbol_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$';
}

// The length of the run of [A-Za-z0-9_.$] at the start of `text`.
constexpr std::size_t symbol_chars(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_symbol_char(text[n])) ++n;
  return n;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ^"[^"]+"$
constexpr bool is_quoted_name(std::string_view text) {
  return text.size() >= 3 && text.front() == '"' && text.back() == '"' &&
         text.substr(1, text.size() - 2).find('"') == std::string_view::npos;
}

// ^[0-9]+[fb]$: a reference to a numeric local label, forward or back.
constexpr bool is_numeric_label_reference(std::string_view text) {
  if (text.size() < 2 || (text.back() != 'f' && text.back() != 'b')) return false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

// ELF: ^([A-Za-z_$][A-Za-z0-9_.$]*|\.[A-Za-z0-9_.$]+|"[^"]+")(@PLT)?$, the
// name without the @PLT.
constexpr std::optional<std::string_view> elf_call_symbol(std::string_view text) {
  if (text.size() > 4 && text.substr(text.size() - 4) == "@PLT") text.remove_suffix(4);
  if (is_quoted_name(text)) return text;
  if (text.empty() || is_digit(text.front())) return std::nullopt;
  if (text.front() == '.' && text.size() < 2) return std::nullopt;
  if (symbol_chars(text) != text.size()) return std::nullopt;
  return text;
}

// ELF: ^([A-Za-z_.$][A-Za-z0-9_.$]*)@GOT(PCREL)?(\(%[a-z0-9]+\))?$, the name.
constexpr std::optional<std::string_view> elf_got_slot(std::string_view text) {
  const std::size_t name = symbol_chars(text);
  if (name == 0 || is_digit(text.front())) return std::nullopt;
  std::string_view rest = text.substr(name);
  if (rest.substr(0, 4) != "@GOT") return std::nullopt;
  rest.remove_prefix(4);
  if (rest.substr(0, 5) == "PCREL") rest.remove_prefix(5);
  if (!rest.empty()) {
    if (rest.size() < 4 || rest.substr(0, 2) != "(%" || rest.back() != ')') return std::nullopt;
    for (const char c : rest.substr(2, rest.size() - 3)) {
      if (!((c >= 'a' && c <= 'z') || is_digit(c))) return std::nullopt;
    }
  }
  return text.substr(0, name);
}

// PE: ^([A-Za-z_$.][A-Za-z0-9_.$]*(@[0-9]+)?(\.[A-Za-z0-9_.$]+)?|"[^"]+")$:
// a name, perhaps with a stdcall `@N` and a suffix after it.
constexpr bool is_pe_symbol(std::string_view text) {
  if (is_quoted_name(text)) return true;
  if (text.empty() || is_digit(text.front())) return false;
  std::size_t at = symbol_chars(text);
  if (at < text.size() && text[at] == '@') {
    std::size_t digits = at + 1;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    if (digits == at + 1) return false;
    at = digits;
    if (at < text.size()) {
      if (text[at] != '.' || at + 1 == text.size()) return false;
      at += symbol_chars(text.substr(at));
    }
  }
  return at == text.size();
}

// (^|[ ,*])-(0x[0-9a-fA-F]+|[0-9]+)\(%rsp[,)] anywhere in `operands`: an
// access at a negative offset from %rsp, inside the red zone.
constexpr bool addresses_below_stack_pointer(std::string_view operands, std::string_view base = "(%rsp") {
  for (std::size_t at = operands.find(base); at != std::string_view::npos; at = operands.find(base, at + 1)) {
    const std::size_t after = at + base.size();
    if (after >= operands.size() || (operands[after] != ',' && operands[after] != ')')) continue;
    // Back over the offset: decimal digits, or hex digits after 0x.
    std::size_t start = at;
    while (start > 0 && (is_digit(operands[start - 1]) || (operands[start - 1] >= 'a' && operands[start - 1] <= 'f') ||
                         (operands[start - 1] >= 'A' && operands[start - 1] <= 'F') || operands[start - 1] == 'x')) {
      --start;
    }
    const std::string_view offset = operands.substr(start, at - start);
    bool valid = false;
    if (offset.size() > 2 && offset.substr(0, 2) == "0x") {
      valid = offset.substr(2).find('x') == std::string_view::npos;
    } else if (!offset.empty()) {
      valid = true;
      for (const char c : offset) valid = valid && is_digit(c);
    }
    if (!valid || start == 0 || operands[start - 1] != '-') continue;
    const std::size_t minus = start - 1;
    if (minus == 0 || operands[minus - 1] == ' ' || operands[minus - 1] == ',' || operands[minus - 1] == '*') return true;
  }
  return false;
}

}  // namespace ombrel::assembly
