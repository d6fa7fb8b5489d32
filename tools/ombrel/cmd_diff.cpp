// ombrel diff A B: two traces' functions and calls out side by side, matched
// by name, with the change from A to B.
#include <algorithm>

#include "command.h"
#include "command_options.h"
#include "diff.h"
#include "output.h"
#include "pipeline.h"

namespace ombrel {
namespace {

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
  profile::DiffOptions options = arguments.diff;
  // A is read whole before B opens: its warnings and errors come first.
  auto before = profile::open_profile(arguments.before, arguments.common);
  const profile::Profile before_result = before.read();
  auto after = profile::open_profile(arguments.after, arguments.common);
  const profile::Profile after_result = after.read();
  options.before_path = arguments.before;
  options.after_path = arguments.after;
  options.filters_text = arguments.common.describe_filters();
  const auto rows = profile::diff_profiles(before_result, before.names(), after_result, after.names());
  profile::StandardOutput out;
  if (!before.summary().filter.empty()) out << "A " << printable(before.summary().filter) << '\n';
  if (!after.summary().filter.empty()) out << "B " << printable(after.summary().filter) << '\n';
  profile::write_diff(rows, before_result, after_result, options, out);
  out.finish();
  const int status = profile::finish_reading({&before, &after});
  // Times differ between any two runs; calls differing is what a script
  // comparing runs asks about.
  const bool calls_differ =
      std::any_of(rows.begin(), rows.end(), [](const profile::DiffRow& row) { return row.before.calls != row.after.calls; });
  return calls_differ ? kFindings : status;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("diff",
                            "two traces side by side: calls and times per function and per call out, with the change",
                            diff_options, run_diff);

}  // namespace ombrel
