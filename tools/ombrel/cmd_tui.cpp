// ombrel tui TRACE: the call tree and the function table of each thread,
// and any function's callers, browsed in the terminal.
#include <iostream>
#include <sstream>

#include "browser.h"
#include "command.h"
#include "command_options.h"
#include "curses_screen.h"
#include "output.h"
#include "trace_input.h"

namespace ombrel {
namespace {

struct TuiArguments {
  std::string trace;
  bool full_names = false;
  profile::CommonOptions common;
};

void tui_options(CLI::App& table, TuiArguments& arguments) {
  std::string keys;
  for (const auto& key : tui::key_table()) keys += std::string(keys.empty() ? "" : "; ") + key.keys + ": " + key.does;
  table.description(
      "Browse TRACE in the terminal: each thread's call tree (expand and collapse), its function table, and "
      "any function's callers and callees; sort, search, switch threads. The figures are those of 'ombrel "
      "report' with the same options. Keys (also on the screen '?' shows): " + keys + ".");
  options::positional(table, "TRACE", arguments.trace, "the trace to browse");
  profile::add_common_options(table, arguments.common);
  options::flag(table, "--full-names", arguments.full_names,
                "Show every name whole; by default template arguments become <...> and parameter lists (...), "
                "as in the report.")
      ->group("layout");
}

int run_tui(const TuiArguments& arguments) {
  tui::require_terminal();
  profile::CommonOptions common = arguments.common;
  auto input = profile::TraceInput::open(arguments.trace);
  profile::settle_compensation(common, input->summary());
  std::ostringstream warnings;
  const auto symbols = profile::symbolizer_for(input->summary(), common.modules, &warnings);
  std::cerr << warnings.str();  // each value in it already printable
  profile::ProfileBuilder builder(common.build, symbols.get());
  profile::read_with_symbols(*input, builder, *symbols, common.jobs);
  profile::Names names(*symbols);
  const profile::Profile result = profile::finish_profile(builder, common, names);
  if (!arguments.full_names) names.use_short_names(result);
  tui::Browser browser(result, names, "ombrel tui " + printable(arguments.trace));
  tui::run_on_terminal(browser);
  // What the report would say of a damaged trace, said once the screen is the shell's again.
  profile::fail_if_cut_short({&input->summary()});
  return input->summary().lost_events ? kIncomplete : kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("tui", "browse a trace's call trees, functions and callers in the terminal", tui_options,
                            run_tui);

}  // namespace ombrel
