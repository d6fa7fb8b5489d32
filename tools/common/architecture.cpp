/*
 * Matches names exactly, case included; the spelling given back for each architecture is one that
 * architecture_named accepts again.
 */
#include "architecture.h"

namespace ombrel {

std::optional<Architecture> architecture_named(std::string_view name) {
  if (name == "i386" || name == "x86") return Architecture::i386;
  if (name == "x86_64" || name == "x86-64" || name == "x64") return Architecture::x86_64;
  return std::nullopt;
}

const char* architecture_name(Architecture architecture) {
  return architecture == Architecture::i386 ? "i386" : "x86-64";
}

}  // namespace ombrel
