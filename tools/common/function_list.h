// The non-loaded section in which each instrumented ELF file lists the
// functions and cold parts it defines, one NUL-terminated symbol name after
// another: what the instrumenter wrote, for the verifier to tell the
// program's code from a library's where no debug information says.
#pragma once

#include <string_view>

namespace ombrel {

inline constexpr std::string_view kFunctionListSection = ".ombrel.functions";

}  // namespace ombrel
