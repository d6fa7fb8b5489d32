// What a function symbol's name says: its readable C++ form, and whether it
// names a split-off cold part of another function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrel {

// Demangled C++, with a clone suffix the demangler stops at kept readable
// ("f(int) [cold]"); any other symbol as it is.
std::string readable_name(const std::string& symbol);

// The parent of a split-off cold part, "f" for "f.cold" and "f.cold.3"
// (also "f.part.0" for "f.part.0.cold"); nothing for any other name.
std::optional<std::string> cold_parent(const std::string& name);

// How much of a demangled name a screen gets: Short elides every template
// argument list to "<...>" and every non-empty parameter list to "(...)";
// Parameters keeps the parameter lists, their template arguments elided;
// Templates keeps the template arguments and elides the parameter lists;
// Full is the name as it is. Operators ("operator<<", "operator()"), the
// "(anonymous namespace)" and lambda names ("{lambda(int)#1}") stay whole.
enum class NameDetail { Short, Parameters, Templates, Full };
std::string shortened_name(std::string_view name, NameDetail detail);

// Each of `names` as short as keeps it apart from the others: Short where
// no other name shortens to the same, else Parameters where that tells it
// apart (overloads), else Templates (instances of one template), else Full.
std::unordered_map<std::string, std::string> distinct_short_names(const std::vector<std::string>& names);

}  // namespace ombrel
