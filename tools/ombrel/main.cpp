// ombrel: the command-line tool of the profiler. Dispatches to a subcommand
// and turns what it throws into one error line and an exit status.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"

#ifndef OMBREL_VERSION
#define OMBREL_VERSION "0.0.0"
#endif

namespace ombrel {
namespace {

std::vector<Command>& registry() {
  static std::vector<Command> all;
  return all;
}

void print_help(std::ostream& out) {
  out << "usage: ombrel <command> [arguments]\n\ncommands:\n";
  std::vector<Command> sorted = registry();
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& command : sorted) {
    out << "  " << command.name << std::string(12 - std::min<size_t>(command.name.size(), 11), ' ')
        << command.summary << '\n';
  }
  out << "\n'ombrel <command> --help' describes a command.\n";
}

}  // namespace

CommandRegistration::CommandRegistration(const Command& command) { registry().push_back(command); }

const std::vector<Command>& commands() { return registry(); }

}  // namespace ombrel

int main(int argc, char** argv) {
  using namespace ombrel;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
    print_help(arguments.empty() ? std::cerr : std::cout);
    return arguments.empty() ? 2 : 0;
  }
  if (arguments[0] == "--version") {
    std::cout << "ombrel " << OMBREL_VERSION << '\n';
    return 0;
  }
  const auto& all = commands();
  const auto found = std::find_if(all.begin(), all.end(), [&](const auto& c) { return c.name == arguments[0]; });
  if (found == all.end()) {
    std::cerr << "ombrel: error: unknown command '" << arguments[0] << "': see 'ombrel --help'\n";
    return 2;
  }
  const std::span<const std::string> rest(arguments.data() + 1, arguments.size() - 1);
  if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
    std::cout << "usage: ombrel " << found->name << ' ' << found->usage << '\n';
    return 0;
  }
  try {
    return found->run(rest);
  } catch (const UsageError& error) {
    std::cerr << "ombrel: error: " << error.what() << "\nusage: ombrel " << found->name << ' '
              << found->usage << '\n';
    return error.status;
  } catch (const Failure& error) {
    std::cerr << "ombrel: error: " << error.what() << '\n';
    return error.status;
  } catch (const std::exception& error) {
    std::cerr << "ombrel: error: " << found->name << ": " << error.what() << '\n';
    return 1;
  }
}
