// The ombrel subcommands. Each lives in a cmd_<name>.cpp of its own and
// registers itself; main only dispatches.
//
// A command declares its arguments as an option table (common/option_table.h):
//
//   struct ArchiveArguments { std::string trace, output; };
//   void archive_options(CLI::App& table, ArchiveArguments& a) {
//     table.description("Bundles TRACE with ...");
//     options::positional(table, "TRACE", a.trace, "the trace to bundle");
//     options::text(table, "-o,--output", a.output, "FILE", "the file to write")->required();
//   }
//   int run_archive(const ArchiveArguments& a) { ...; return kSuccess; }
//   OMBREL_COMMAND_WITH_OPTIONS("archive", "bundle a trace with its modules", archive_options, run_archive);
//
// The table gives the command its help text (`ombrel archive --help`, `ombrel
// help archive`) and words every error in its command line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/option_table.h"
#include "common/printable.h"

namespace ombrel {

struct Command {
  std::string_view name;
  std::string_view summary;  // one line, for `ombrel --help`
  // Fills `table` and returns what runs once the table has parsed the
  // arguments after the name.
  std::function<std::function<int()>(CLI::App& table)> define = {};
};

const std::vector<Command>& commands();

// The command's option table, filled as for a run and kept while the
// process lives: its manual page and its shell completion are made of it.
const CLI::App& option_table(const Command& command);

// `ombrel --manual-pages FOLDER`: writes ombrel.1 and ombrel-NAME.1 for each
// command there; `ombrel --completion bash|zsh [FILE]`: prints the
// completion script, or writes it to FILE (documents.cpp).
int write_manual_pages(std::span<const std::string> arguments);
int print_completion(std::span<const std::string> arguments);

struct CommandRegistration {
  explicit CommandRegistration(const Command& command);
};

template <class Arguments>
Command command_with_options(std::string_view name, std::string_view summary,
                             void (*define)(CLI::App& table, Arguments& arguments),
                             int (*run)(const Arguments& arguments)) {
  Command command{name, summary, {}};
  command.define = [define, run](CLI::App& table) -> std::function<int()> {
    auto arguments = std::make_shared<Arguments>();
    define(table, *arguments);
    return [arguments, run] { return run(*arguments); };
  };
  return command;
}

#define OMBREL_COMMAND_CONCAT2(a, b) a##b
#define OMBREL_COMMAND_CONCAT(a, b) OMBREL_COMMAND_CONCAT2(a, b)
#define OMBREL_COMMAND_WITH_OPTIONS(name, summary, define, run)                           \
  static const ::ombrel::CommandRegistration OMBREL_COMMAND_CONCAT(ombrel_command_, __LINE__)( \
      ::ombrel::command_with_options(name, summary, &define, &run))

}  // namespace ombrel
