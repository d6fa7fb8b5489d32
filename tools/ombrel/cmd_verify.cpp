// ombrel verify: checks the probe placement of a linked executable on its
// machine code and prints what it found.
#include <cstdio>
#include <iostream>
#include <string>

#include "command.h"
#include "image.h"
#include "placement_rules.h"

namespace ombrel {
namespace {

using ombrel::hex;

std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + ' ' : text + std::string(width - text.size(), ' ');
}

std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

void print(std::ostream& out, const std::string& path, const image::VerifyReport& report, unsigned digits) {
  out << "image: " << path << " (" << report.format << ")\n";
  out << "functions checked: " << report.instrumented_functions << ", with a tail jump: "
      << report.functions_with_tail_jumps << ", landing pads: " << report.landing_pads << "\n\n";
  out << "probe sites:\n";
  for (const auto kind : image::kProbeKinds) {
    out << "  " << padded(image::probe_name(kind), 40) << right(std::to_string(report.sites[static_cast<std::size_t>(kind)]), 6)
        << '\n';
  }
  out << "\nprogram functions:\n  " << padded("function", 20) << padded("address", digits + 3) << right("entry", 6)
      << right("exit", 6) << right("brackets", 10) << right("direct calls", 14) << right("back-stops", 12) << '\n';
  for (const auto& row : report.program) {
    out << "  " << padded(row.name, 20);
    if (!row.found) {
      out << "not in the image\n";
      continue;
    }
    out << padded(hex(row.address, digits), digits + 3) << right(std::to_string(row.entry), 6)
        << right(std::to_string(row.exit), 6) << right(std::to_string(row.brackets), 10)
        << right(std::to_string(row.direct_calls), 14) << right(std::to_string(row.back_stops), 12) << '\n';
  }
  out << "\nviolations: " << report.violations.size() << '\n';
  for (const auto& v : report.violations) {
    out << "  " << hex(v.address, digits) << "  " << (v.function.empty() ? "(image)" : v.function) << "  "
        << image::rule_id(v.rule) << ": " << v.detail << '\n';
  }
  out << "\nindirect jumps proven to stay in their function (no site): " << report.inside_jumps.size() << '\n';
  for (const auto& jump : report.inside_jumps) {
    out << "  " << hex(jump.address, digits) << "  " << jump.function << "  " << jump.how << '\n';
  }
  out << "\nnot built by the program (no probes expected):\n";
  for (const auto& entry : report.not_built) {
    out << "  " << hex(entry.address, digits) << "  " << padded(entry.name, 24) << entry.reason << '\n';
  }
}

int run_verify(std::span<const std::string> arguments) {
  std::string path;
  // The program this tree builds; --function names another program's.
  image::VerifyOptions options{{"main", "Thread_no_1", "Thread_no_2", "Thread_no_3", "DoWork_with_Files"}};
  bool named_functions = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--function") {
      if (i + 1 >= arguments.size()) throw UsageError("option '--function': needs a function name");
      if (!named_functions) options.program_functions.clear();
      named_functions = true;
      options.program_functions.push_back(arguments[++i]);
    } else if (!argument.empty() && argument[0] == '-') {
      throw UsageError("unknown option '" + argument + "': see 'ombrel verify --help'");
    } else if (path.empty()) {
      path = argument;
    } else {
      throw UsageError("unexpected argument '" + argument + "': verify reads one executable");
    }
  }
  if (path.empty()) throw UsageError("missing executable: name the linked program to check");

  image::VerifyReport report;
  unsigned digits = 8;
  try {
    const auto loaded = image::open_image(path);
    digits = loaded->pointer_size() * 2;
    report = image::verify_placement(*loaded, options);
  } catch (const image::ImageError& error) {
    throw Failure(error.what());
  }
  print(std::cout, path, report, digits);
  return report.violations.empty() ? 0 : 1;
}

}  // namespace

OMBREL_COMMAND("verify", "check the probe placement of a linked executable",
               "EXECUTABLE [--function NAME]...\n"
               "  Disassembles every function the program built and checks each probe site:\n"
               "  entry first, exit before every return, brackets with the call's own\n"
               "  destination, back-stops after calls of functions with a tail jump, tail-jump\n"
               "  sites, handler sites at landing pads, and every site's function address.\n"
               "  --function NAME  tabulate this function (default: main, Thread_no_1..3,\n"
               "                   DoWork_with_Files); repeatable\n"
               "  Exit status 0 when nothing is violated, 1 when something is, 2 on misuse.",
               &run_verify);

}  // namespace ombrel
