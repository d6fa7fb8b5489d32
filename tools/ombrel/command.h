// The ombrel subcommands. Each lives in a cmd_<name>.cpp of its own and
// registers itself with OMBREL_COMMAND; main only dispatches.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// What a subcommand throws to fail: main prints it once as
// "ombrel: error: <message>" and exits with `status`.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& message, int exit_status = 1)
      : std::runtime_error(message), status(exit_status) {}
  int status;
};

// A usage error: printed with the subcommand's usage line, exit status 2.
struct UsageError : Failure {
  explicit UsageError(const std::string& message) : Failure(message, 2) {}
};

struct Command {
  std::string_view name;
  std::string_view summary;  // one line, for `ombrel --help`
  std::string_view usage;    // the argument synopsis and options, for `ombrel <name> --help`
  int (*run)(std::span<const std::string> arguments);  // arguments after the name
};

const std::vector<Command>& commands();

struct CommandRegistration {
  explicit CommandRegistration(const Command& command);
};

#define OMBREL_COMMAND_CONCAT2(a, b) a##b
#define OMBREL_COMMAND_CONCAT(a, b) OMBREL_COMMAND_CONCAT2(a, b)
#define OMBREL_COMMAND(...)                                                              \
  static const ::ombrel::CommandRegistration OMBREL_COMMAND_CONCAT(ombrel_command_, __LINE__)( \
      ::ombrel::Command{__VA_ARGS__})

}  // namespace ombrel
