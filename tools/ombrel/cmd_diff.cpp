// ombrel diff A B: two traces' functions and calls out side by side, matched
// by name, with the change from A to B.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "command.h"
#include "command_options.h"
#include "diff.h"
#include "output.h"
#include "trace_input.h"

namespace ombrel {
namespace {

// A trace read into a profile with the shared options, and what names it.
struct Side {
  std::unique_ptr<profile::TraceInput> input;
  std::unique_ptr<profile::ModuleSymbolizer> symbols;
  profile::Profile result;
};

Side read_side(const std::string& path, profile::CommonOptions common) {
  Side side;
  side.input = profile::TraceInput::open(path);
  profile::settle_compensation(common, side.input->summary());
  std::ostringstream warnings;
  side.symbols = profile::symbolizer_for(side.input->summary(), common.modules, &warnings);
  std::cerr << warnings.str();  // each value in it already printable
  profile::ProfileBuilder builder(common.build, side.symbols.get());
  profile::read_with_symbols(*side.input, builder, *side.symbols, common.jobs);
  side.result = builder.finish();
  profile::check_thread_choice(common, side.result, builder);
  return side;
}

struct DiffArguments {
  std::string before, after;
  profile::CommonOptions common;
  profile::DiffOptions diff;
};

void diff_options(CLI::App& table, DiffArguments& arguments) {
  table.description(
      "Two traces side by side: per function and per call out, calls and times in A and in B with the "
      "change. Functions and destinations are matched by name, so A and B may come from different builds. "
      "Rows come by the size of the change in exclusive time (time inside, for calls out), largest first; "
      "'new' and 'gone' mark what only one trace has. The filters apply to both traces. Exits 1 when the calls "
      "of a function or call out differ (times alone differ between any two runs).");
  options::positional(table, "A", arguments.before, "the trace before the change");
  options::positional(table, "B", arguments.after, "the trace after it");
  profile::add_common_options(table, arguments.common);
  auto& diff = arguments.diff;
  options::converted(table, "--top", "N", "Rows per table (default 20); 0 prints every row.",
                     [&diff](const std::string& text) { diff.top = options::whole_number("--top", text, 0, UINT32_MAX); })
      ->group("layout");
}

int run_diff(const DiffArguments& arguments) {
  const profile::CommonOptions& common = arguments.common;
  profile::DiffOptions options = arguments.diff;
  const std::vector<std::string> paths = {arguments.before, arguments.after};
  const Side before = read_side(paths[0], common);
  const Side after = read_side(paths[1], common);
  profile::Names before_names(*before.symbols), after_names(*after.symbols);
  options.before_path = paths[0];
  options.after_path = paths[1];
  options.filters_text = common.describe_filters();
  const auto rows = profile::diff_profiles(before.result, before_names, after.result, after_names);
  profile::StandardOutput out;
  if (!before.input->summary().filter.empty()) out << "A " << printable(before.input->summary().filter) << '\n';
  if (!after.input->summary().filter.empty()) out << "B " << printable(after.input->summary().filter) << '\n';
  profile::write_diff(rows, before.result, after.result, options, out);
  out.finish();
  profile::fail_if_cut_short({&before.input->summary(), &after.input->summary()});
  // Times differ between any two runs; calls differing is what a script
  // comparing runs asks about.
  const bool calls_differ =
      std::any_of(rows.begin(), rows.end(), [](const profile::DiffRow& row) { return row.before.calls != row.after.calls; });
  if (calls_differ) return kFindings;
  if (before.input->summary().lost_events || after.input->summary().lost_events) return kIncomplete;
  return kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("diff",
                            "two traces side by side: calls and times per function and per call out, with the change",
                            diff_options, run_diff);

}  // namespace ombrel
