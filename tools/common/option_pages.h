// The manual pages and the shell completions of the tool, made from the same
// option tables as the commands' help and parsing (option_table.h), so that
// an option added to a table is on its page and completes in the shell.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::options {

// One command: its name, its one-line summary and its filled table.
struct Documented {
  std::string name;
  std::string summary;
  const CLI::App* table = nullptr;
};

// A troff page (man(7) macros) for one command: ombrel-NAME(1). Its
// sections come from the table: NAME from the summary, SYNOPSIS from the
// usage line, DESCRIPTION, ARGUMENTS, OPTIONS (one subsection per group),
// then one section per block of the footer ("exit status:" -> EXIT STATUS).
std::string manual_page(const Documented& command, std::string_view version);
// ombrel(1): the commands with their summaries.
std::string overview_page(const std::vector<Documented>& commands, std::string_view version);

// A bash completion script for `ombrel`: commands, each command's options,
// the values of an option with a fixed set of them, files and folders where
// a value names one, and the program's own completion after `record`'s
// program.
std::string bash_completion(const std::vector<Documented>& commands);
// The same for zsh (a #compdef function).
std::string zsh_completion(const std::vector<Documented>& commands);

}  // namespace ombrel::options
