// What a probe site looks like: one text template per architecture, and the
// writer that copies each file through with the sites inserted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "placement.h"
#include "program.h"

namespace ombrel::assembly {

// Runs work(i) for every i below `files`, on as many threads as it likes.
using FileRunner = std::function<void(std::size_t files, const std::function<void(std::size_t)>& work)>;

// The instrumented text of every file of the program, in input order; each
// file is written apart from the others, through `run`.
std::vector<std::string> emit_program(const Program& program, const Placement& placement, const FileRunner& run = {});

}  // namespace ombrel::assembly
