/*
 * Rewrites symbol spellings: one function demangles a name, retrying without its clone suffix, and
 * the other strips a trailing cold marker.
 */
#include "symbol_names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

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

}  // namespace ombrel
