// One option table per command: the CLI11 application that parses a
// command's arguments is also what its help text and its error messages are
// made from, so the three cannot drift apart.
//
// Entries are added with the helpers below rather than CLI11's own typed
// binders: each helper converts its value with a function that words a bad
// value the tool's way ("--top 'x': expected a whole number") and records
// how the entry is shown in the usage line (its value's name, whether it
// repeats). parse() turns every other parse failure into the same form.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::options {

// A bad command line, worded "<what> '<value>': <cause>".
struct OptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void bad_value(std::string_view option, std::string_view value, std::string_view cause);

// Converters for values; each throws OptionError naming the option.
std::uint64_t whole_number(std::string_view option, const std::string& text, std::uint64_t low, std::uint64_t high);
double decimal(std::string_view option, const std::string& text, double low, double high, std::string_view cause);

// Entries. `meta` is the value's name in the usage line and the help ("T",
// "NAME|ID"); `help` says what the entry does, in full sentences if needed.
// A repeatable entry's converter runs once per occurrence, in order.
CLI::Option* positional(CLI::App& table, const std::string& name, std::string& target, const std::string& help);
CLI::Option* positionals(CLI::App& table, const std::string& name, std::vector<std::string>& target,
                         const std::string& help);
CLI::Option* text(CLI::App& table, const std::string& names, std::string& target, const std::string& meta,
                  const std::string& help);
CLI::Option* texts(CLI::App& table, const std::string& names, std::vector<std::string>& target,
                   const std::string& meta, const std::string& help);
// A repeatable folder that must exist ("--symbols DIR").
CLI::Option* folders(CLI::App& table, const std::string& names, std::vector<std::string>& target,
                     const std::string& meta, const std::string& help);
CLI::Option* choice(CLI::App& table, const std::string& names, std::string& target,
                    const std::vector<std::string>& choices, const std::string& help);
// A flag sets `target` to `value` ("--no-all-threads" sets false).
CLI::Option* flag(CLI::App& table, const std::string& names, bool& target, const std::string& help,
                  bool value = true);
// Any other value: `convert` turns the text into the setting and throws
// OptionError (bad_value) when it cannot.
CLI::Option* converted(CLI::App& table, const std::string& names, const std::string& meta, const std::string& help,
                       std::function<void(const std::string&)> convert);
// A flag that takes an optional value only as "--name=VALUE" (never from
// the next argument, which stays an argument); `set` gets nothing for the
// bare flag.
CLI::Option* flag_with_value(CLI::App& table, const std::string& names, const std::string& meta,
                             const std::string& help, std::function<void(std::optional<std::string>)> set);

// The program a command runs and its arguments ("[--] PROGRAM ARG..."):
// the table's options end at its first argument that is none of theirs, as
// with env or nice, so that the program's own options stay the program's.
CLI::Option* program_and_arguments(CLI::App& table, const std::string& name, std::vector<std::string>& target,
                                   const std::string& help);
// True for a table with such an entry.
bool runs_a_program(const CLI::App& table);

// Parses `arguments` into the table's targets. Throws OptionError, worded the
// tool's way, for an unknown option, an unexpected or missing argument, a
// missing or bad value. Help requests are not handled here: see wants_help.
void parse(CLI::App& table, std::span<const std::string> arguments);

// True when the arguments ask for help (-h or --help before any "--", and
// before the program of a table that runs one).
bool wants_help(std::span<const std::string> arguments);
bool wants_help(const CLI::App& table, std::span<const std::string> arguments);

// The help text: usage line, description, the arguments and each group of
// options with what each does, then the footer (exit statuses and notes).
std::string help_text(const CLI::App& table);
// The usage line's parts after the command's name, one per argument or
// option ("TRACE", "[--top N]", "[--symbols DIR]...").
std::vector<std::string> usage_parts(const CLI::App& table);
// The usage line alone, "usage: ombrel NAME ...", wrapped.
std::string usage_line(const CLI::App& table);

// A new table for the command `name` ("ombrel name" in its texts).
void prepare(CLI::App& table, std::string_view name);

}  // namespace ombrel::options
