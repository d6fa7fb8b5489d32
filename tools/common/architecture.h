// The two target architectures, by the names the tool's options and
// messages use.
#pragma once

#include <optional>
#include <string_view>

namespace ombrel {

enum class Architecture { i386, x86_64 };

// "i386" or "x86" → i386; "x86_64", "x86-64" or "x64" → x86_64.
std::optional<Architecture> architecture_named(std::string_view name);
const char* architecture_name(Architecture architecture);  // "i386", "x86-64"

}  // namespace ombrel
