// ombrel tui TRACE: the call tree and the function table of each thread,
// and any function's callers, browsed in the terminal.
#include <iostream>

#include "browser.h"
#include "command.h"
#include "command_options.h"
#include "curses_screen.h"
#include "output.h"
#include "pipeline.h"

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
  auto source = profile::open_profile(arguments.trace, arguments.common);
  const profile::Profile result = source.read();
  profile::Names& names = source.names();
  if (!arguments.full_names) names.use_short_names(result);
  tui::Browser browser(result, names, "ombrel tui " + printable(arguments.trace));
  tui::run_on_terminal(browser);
  // What the report would say of a damaged trace, said once the screen is the shell's again.
  return source.finish();
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("tui", "browse a trace's call trees, functions and callers in the terminal", tui_options,
                            run_tui);

}  // namespace ombrel
