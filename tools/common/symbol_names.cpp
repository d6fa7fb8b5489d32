#include "symbol_names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

namespace ombrel {

std::string readable_name(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled) return demangled.get();
  // A clone suffix (.cold, .part.0, .isra.0) stops the demangler; keep it readable.
  const auto dot = symbol.find('.', 1);
  if (dot != std::string::npos && dot > 0) {
    // The head has no later dot to split at, so this recurses once; "_Z1fi" gives "f(int)".
    const std::string head = readable_name(symbol.substr(0, dot));
    if (head != symbol.substr(0, dot)) return head + " [" + symbol.substr(dot + 1) + "]";
  }
  return symbol;
}

std::optional<std::string> cold_parent(const std::string& name) {
  const auto at = name.rfind(".cold");
  if (at == std::string::npos || at == 0) return std::nullopt;
  const std::string rest = name.substr(at + 5);
  // Only ".cold" or ".cold." plus digits counts: "f.cold.3" leaves ".3" and passes, "f.colder"
  // leaves "er" and fails.
  if (!rest.empty() && (rest[0] != '.' || rest.size() == 1 ||
                        rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
    return std::nullopt;
  }
  return name.substr(0, at);
}

namespace {

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the bracket opened at `at` closes (the index of its partner), or
// npos. Only brackets of the same kind count: "<" and ">" inside a
// parameter list are its template arguments' own.
size_t closing(std::string_view name, size_t at, char open, char close) {
  int depth = 0;
  for (size_t i = at; i < name.size(); ++i) {
    if (name[i] == open) ++depth;
    if (name[i] == close && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The operator symbol after "operator" at `at`, as the demangler writes it.
size_t operator_length(std::string_view rest) {
  static constexpr std::string_view kSymbols[] = {"()", "[]", "<<=", ">>=", "<=>", "->*", "<<", ">>", "<=", ">=",
                                                  "->", "<",  ">",   "==",  "!=",  "&&",  "||", "++", "--", "+=",
                                                  "-=", "*=", "/=",  "%=",  "&=",  "|=",  "^=", "+",  "-",  "*",
                                                  "/",  "%",  "^",   "&",   "|",   "~",   "!",  "=",  ","};
  for (const auto symbol : kSymbols) {
    if (rest.substr(0, symbol.size()) == symbol) return symbol.size();
  }
  return 0;
}

}  // namespace

std::string shortened_name(std::string_view name, NameDetail detail) {
  if (detail == NameDetail::Full) return std::string(name);
  std::string out;
  out.reserve(name.size());
  constexpr std::string_view kOperator = "operator", kAnonymous = "(anonymous namespace)";
  for (size_t i = 0; i < name.size();) {
    const std::string_view rest = name.substr(i);
    const bool word_start = i == 0 || !identifier_char(name[i - 1]);
    if (word_start && rest.substr(0, kOperator.size()) == kOperator &&
        (rest.size() == kOperator.size() || !identifier_char(rest[kOperator.size()]))) {
      const size_t length = kOperator.size() + operator_length(rest.substr(kOperator.size()));
      out += rest.substr(0, length);
      i += length;
      continue;
    }
    if (rest.substr(0, kAnonymous.size()) == kAnonymous) {
      out += kAnonymous;
      i += kAnonymous.size();
      continue;
    }
    const char c = name[i];
    size_t end = std::string_view::npos;
    if (c == '{') end = closing(name, i, '{', '}');
    if (c == '<' && detail != NameDetail::Templates) end = closing(name, i, '<', '>');
    if (c == '(') end = closing(name, i, '(', ')');
    if (end == std::string_view::npos) {
      // A bracket that never closes is no list: kept as it is.
      out += c;
      ++i;
      continue;
    }
    const std::string_view inside = name.substr(i + 1, end - i - 1);
    if (c == '{') {
      out += name.substr(i, end - i + 1);
    } else if (inside.empty()) {
      out += c;
      out += name[end];
    } else if (c == '(' && detail == NameDetail::Parameters) {
      out += '(' + shortened_name(inside, NameDetail::Parameters) + ')';
    } else {
      out += c;
      out += "...";
      out += name[end];
    }
    i = end + 1;
  }
  return out;
}

std::unordered_map<std::string, std::string> distinct_short_names(const std::vector<std::string>& names) {
  const std::set<std::string> distinct(names.begin(), names.end());
  std::map<std::string, std::vector<const std::string*>> by_short;
  for (const auto& name : distinct) by_short[shortened_name(name, NameDetail::Short)].push_back(&name);
  std::unordered_map<std::string, std::string> shown;
  for (auto& [short_name, fulls] : by_short) {
    if (fulls.size() == 1) {
      shown.emplace(*fulls[0], short_name);
      continue;
    }
    // The first detail that tells this name from the others of its group.
    std::map<std::string, int> seen[2];
    constexpr NameDetail kDetails[] = {NameDetail::Parameters, NameDetail::Templates};
    for (const auto* full : fulls) {
      for (int d = 0; d < 2; ++d) ++seen[d][shortened_name(*full, kDetails[d])];
    }
    for (const auto* full : fulls) {
      std::string chosen = *full;
      for (int d = 0; d < 2; ++d) {
        std::string candidate = shortened_name(*full, kDetails[d]);
        if (seen[d][candidate] == 1) {
          chosen = std::move(candidate);
          break;
        }
      }
      shown.emplace(*full, std::move(chosen));
    }
  }
  return shown;
}

}  // namespace ombrel
