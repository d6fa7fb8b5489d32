// What a probe site looks like: one text template per architecture, and the
// writer that copies each file through with the sites inserted.
#pragma once

#include <string>
#include <vector>

#include "placement.h"
#include "program.h"

namespace ombrel::assembly {

// The instrumented text of every file of the program, in input order.
std::vector<std::string> emit_program(const Program& program, const Placement& placement);

}  // namespace ombrel::assembly
