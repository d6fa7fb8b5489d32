// What a function symbol's name says: its readable C++ form, and whether it
// names a split-off cold part of another function.
#pragma once

#include <optional>
#include <string>

namespace ombrel {

// Demangled C++, with a clone suffix the demangler stops at kept readable
// ("f(int) [cold]"); any other symbol as it is.
std::string readable_name(const std::string& symbol);

// The parent of a split-off cold part, "f" for "f.cold" and "f.cold.3"
// (also "f.part.0" for "f.part.0.cold"); nothing for any other name.
std::optional<std::string> cold_parent(const std::string& name);

}  // namespace ombrel
