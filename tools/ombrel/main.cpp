// ombrel: the command-line tool of the profiler. Dispatches to a subcommand
// and turns what it throws into one error line and an exit status.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cleanup.h"
#include "command.h"
#include "image.h"
#include "trace/reader.h"

#ifndef OMBREL_VERSION
// documents.cpp has the same fallback; keep the two equal, or --version and the manual pages would
// disagree.
#define OMBREL_VERSION "0.0.0"
#endif

namespace ombrel {
namespace {

// A function-local static, built on first use. The commands register from static constructors in
// other source files, whose order across files is not fixed, so a plain global vector might be
// used before it was constructed.
std::vector<Command>& registry() {
  static std::vector<Command> all;
  return all;
}

// Returns nullptr for an unknown name. The pointer goes into the registry's vector, so it holds
// only as long as no further command is registered.
const Command* find_command(const std::string& name) {
  const auto& all = registry();
  const auto found = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.name == name; });
  return found == all.end() ? nullptr : &*found;
}

void print_overview(std::ostream& out) {
  out << "usage: ombrel <command> [arguments]\n\ncommands:\n";
  // A copy, so that "help" can be listed and the rows sorted without touching the registry. "help"
  // is not a registered command: main handles it itself, and find_command does not know it.
  std::vector<Command> sorted = registry();
  sorted.push_back({"help", "describe a command: 'ombrel help CMD' is 'ombrel CMD --help'", {}});
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& command : sorted) {
    // Capping the length at 11 leaves at least one space: "report" gets 6, a name of 15 letters
    // gets 1. Without the cap, a name longer than 12 would wrap the unsigned subtraction.
    out << "  " << command.name << std::string(12 - std::min<size_t>(command.name.size(), 11), ' ')
        << command.summary << '\n';
  }
  out << "\n'ombrel <command> --help' or 'ombrel help <command>' describes a command.\n";
}

// A command's table, filled; what it returns runs the command.
struct Table {
  CLI::App app;
  // Also what keeps the arguments object alive: the options in app write into it, and for a
  // command made by command_with_options the shared_ptr held in this function is its owner. app
  // must therefore not be parsed once action is gone.
  std::function<int()> action;
  explicit Table(const Command& command) {
    options::prepare(app, command.name);
    if (command.define) action = command.define(app);
    // One table of statuses for every command (common/failure.h), but for
    // one that ends with its program's status and says so itself.
    if (app.get_footer().empty()) app.footer(exit_status_table());
  }
};

std::string help_of(const Command& command) { return options::help_text(Table(command).app); }

std::string usage_of(const Command& command) { return options::usage_line(Table(command).app); }

// Only parsing is inside the try block. Exceptions from the action itself pass through unchanged,
// so that main can give each kind its own status.
int run_command(const Command& command, std::span<const std::string> arguments) {
  Table table(command);
  try {
    options::parse(table.app, arguments);
  } catch (const std::exception& error) {
    // Whatever a value's converter throws is a bad command line too.
    throw UsageError(error.what());
  }
  return table.action();
}

void print_error(const std::string& message) { std::cerr << "ombrel: error: " << printable(message) << '\n'; }

}  // namespace

CommandRegistration::CommandRegistration(const Command& command) { registry().push_back(command); }

const std::vector<Command>& commands() { return registry(); }

// Each call builds and keeps another Table; nothing is looked up by name. Holding them by
// unique_ptr keeps the references returned earlier valid when the vector grows.
const CLI::App& option_table(const Command& command) {
  static std::vector<std::unique_ptr<Table>> kept;
  kept.push_back(std::make_unique<Table>(command));
  return kept.back()->app;
}

}  // namespace ombrel

int main(int argc, char** argv) {
  using namespace ombrel;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // The same overview serves two cases: asked for, it goes to standard output with kSuccess; with
  // no arguments at all, it goes to standard error with kUsage.
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h" ||
      (arguments[0] == "help" && arguments.size() == 1)) {
    print_overview(arguments.empty() ? std::cerr : std::cout);
    return arguments.empty() ? kUsage : kSuccess;
  }
  if (arguments[0] == "--manual-pages" || arguments[0] == "--completion") {
    const std::span<const std::string> rest(arguments.data() + 1, arguments.size() - 1);
    try {
      return arguments[0] == "--completion" ? print_completion(rest) : write_manual_pages(rest);
    } catch (const Failure& error) {
      print_error(error.what());
      return error.status;
    }
  }
  if (arguments[0] == "--version") {
    std::cout << "ombrel " << OMBREL_VERSION << '\n';
    return kSuccess;
  }
  if (arguments[0] == "help") {
    // arguments[1] exists here, since a lone "help" was answered above.
    const Command* command = find_command(arguments[1]);
    if (command == nullptr || arguments.size() > 2) {
      print_error(command == nullptr ? "unknown command '" + arguments[1] + "': see 'ombrel --help'"
                                     : "unexpected argument '" + arguments[2] + "': help describes one command");
      return kUsage;
    }
    std::cout << help_of(*command);
    return kSuccess;
  }
  const Command* command = find_command(arguments[0]);
  if (command == nullptr) {
    print_error("unknown command '" + arguments[0] + "': see 'ombrel --help'");
    return kUsage;
  }
  const std::span<const std::string> rest(arguments.data() + 1, arguments.size() - 1);
  // Checked before parsing, so 'ombrel report --help' works although TRACE is missing.
  if (options::wants_help(Table(*command).app, rest)) {
    std::cout << help_of(*command);
    return kSuccess;
  }
  // Temporary files and unpacked archives go with an interrupted command,
  // and a file-size limit fails a write (EFBIG) instead of killing us.
  cleanup::remove_on_signals();
  // Handlers are tried in order, so std::exception has to stay last: it would also take
  // std::bad_alloc and hide the advice on memory. Only a UsageError is followed by the command's
  // usage line.
  try {
    return run_command(*command, rest);
  } catch (const UsageError& error) {
    print_error(error.what());
    std::cerr << usage_of(*command);
    return error.status;
  } catch (const Failure& error) {
    print_error(error.what());
    return error.status;
  } catch (const trace::TraceError& error) {
    print_error(std::string(command->name) + ": " + error.what());
    return kInputDamaged;
  } catch (const image::ImageError& error) {
    print_error(std::string(command->name) + ": " + error.what());
    return kInputDamaged;
  } catch (const std::bad_alloc&) {
    print_error(std::string(command->name) + ": out of memory; narrow the input (--thread, --from/--to) or free some");
    return kFailed;
  } catch (const std::exception& error) {
    print_error(std::string(command->name) + ": " + error.what());
    return kFailed;
  }
}
