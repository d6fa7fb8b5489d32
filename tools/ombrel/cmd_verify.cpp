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

// Left-aligns text in a column. Text that fills or exceeds the width still gets one space, so a
// long function name pushes the row to the right but never runs into the next column.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + ' ' : text + std::string(width - text.size(), ' ');
}

// Right-aligns text: right("12", 6) puts 4 spaces in front. Text at or over the width comes back
// unchanged, which also keeps the unsigned subtraction from wrapping.
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Writes the sections in a fixed order, each heading even when its list is empty, so a count of 0
// is stated and not left to be inferred. `digits` is the number of hex digits in an address and
// also sets the width of the address column.
void print(std::ostream& out, const std::string& path, const image::VerifyReport& report, unsigned digits) {
  out << "image: " << printable(path) << " (" << report.format << ")\n";
  out << "functions checked: " << report.instrumented_functions << ", with a tail jump: "
      << report.functions_with_tail_jumps << ", landing pads: " << report.landing_pads << "\n\n";
  out << "probe sites:\n";
  // Goes through the kinds rather than the sites found, so a kind without any site still gets its
  // row, with 0. The counts must be looked up through probes::index.
  for (const auto kind : ombrel::probes::kAllKinds) {
    out << "  " << padded(std::string(ombrel::probes::probe_name(kind)), 40) << right(std::to_string(report.sites[probes::index(kind)]), 6)
        << '\n';
  }
  // The widths here are repeated in the rows below and must be changed together with them. With
  // 16-digit addresses the address column is 19 wide.
  out << "\nprogram functions:\n  " << padded("function", 20) << padded("address", digits + 3) << right("entry", 6)
      << right("exit", 6) << right("brackets", 10) << right("direct calls", 14) << right("back-stops", 12) << '\n';
  for (const auto& row : report.program) {
    out << "  " << padded(printable(row.name), 20);
    // A requested name that the image lacks keeps its row, but the row ends here, before the
    // address and counts.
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
    // A violation without a function name is shown as belonging to the image as a whole.
    out << "  " << hex(v.address, digits) << "  " << (v.function.empty() ? "(image)" : printable(v.function)) << "  "
        << image::rule_id(v.rule) << ": " << printable(v.detail) << '\n';
  }
  out << "\nindirect jumps proven to stay in their function (no site): " << report.inside_jumps.size() << '\n';
  for (const auto& jump : report.inside_jumps) {
    out << "  " << hex(jump.address, digits) << "  " << printable(jump.function) << "  " << printable(jump.how) << '\n';
  }
  out << "\nnot built by the program (no probes expected):\n";
  for (const auto& entry : report.not_built) {
    out << "  " << hex(entry.address, digits) << "  " << padded(printable(entry.name), 24) << printable(entry.reason) << '\n';
  }
}

struct VerifyArguments {
  std::string executable;
  std::vector<std::string> functions;
};

void verify_options(CLI::App& table, VerifyArguments& arguments) {
  table.description(
      "Disassembles every function the program built and checks each probe site: entry first, exit before "
      "every return, brackets with the call's own destination, back-stops after calls of functions with a "
      "tail jump, tail-jump sites, handler sites at landing pads, and every site's function address.");
  options::positional(table, "EXECUTABLE", arguments.executable, "the linked, instrumented program to check");
  options::texts(table, "--function", arguments.functions, "NAME",
                 "tabulate this function's probe sites (default: main, wmain on Windows, Thread_no_1..3, DoWork_with_Files)");
}

// The exit status depends on the violations alone: kSuccess when there are none, otherwise
// kViolations. An image that cannot be read ends in a Failure before anything is printed.
int run_verify(const VerifyArguments& arguments) {
  const std::string& path = arguments.executable;
  // The program this tree builds; --function names another program's.
  image::VerifyOptions options{{"main", "Thread_no_1", "Thread_no_2", "Thread_no_3", "DoWork_with_Files"}};
  // Names given on the command line replace the default list and do not extend it. In the default
  // list "main" must stay first, because for a PE image element 0 is overwritten with "wmain"
  // below.
  if (!arguments.functions.empty()) options.program_functions = arguments.functions;

  image::VerifyReport report;
  unsigned digits = 8;
  try {
    const auto loaded = image::open_image(path);
    // Two hex digits per byte: 4-byte pointers give 8, 8-byte pointers 16. The variable is
    // declared outside the try block because print needs it afterwards.
    digits = loaded->pointer_size() * 2;
    // The Windows console program's entry is the wide-character wmain.
    if (arguments.functions.empty() && loaded->format_name().starts_with("PE")) options.program_functions[0] = "wmain";
    report = image::verify_placement(*loaded, options);
  } catch (const image::ImageError& error) {
    // Left as an ImageError, it would reach main's own handler, which returns the same status but
    // puts the command's name before the message.
    throw Failure(error.what(), kInputDamaged);
  }
  print(std::cout, path, report, digits);
  return report.violations.empty() ? kSuccess : kViolations;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("verify", "check the probe placement of a linked executable", verify_options,
                            run_verify);

}  // namespace ombrel
