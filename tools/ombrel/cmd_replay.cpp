// ombrel replay TRACE: each thread's calls and calls out in the order they
// began, indented by depth, with their durations.
#include <iostream>
#include <sstream>

#include "command.h"
#include "command_options.h"
#include "filters.h"
#include "output.h"
#include "replay.h"
#include "trace_input.h"

namespace ombrel {
namespace {

struct ReplayArguments {
  std::string trace;
  profile::CommonOptions common;
};

void replay_options(CLI::App& table, ReplayArguments& arguments) {
  table.description(
      "Each thread's frames (activations, handler blocks, calls out of instrumented code) in the order they "
      "began, one line each: its start in microseconds from the start of recording, its duration and its "
      "name, indented by depth. A frame with callees shown opens with 'f {' and closes with '} f' and its "
      "duration; 'call' marks a call out, 'jump' outside code reached by a tail jump. The filters are the "
      "report's: frames shorter than --min-duration, deeper than --depth or outside --from/--to are left out, "
      "and a frame that is shown brings the frames around it. A whole run is millions of lines: pick a thread "
      "and a window.");
  options::positional(table, "TRACE", arguments.trace, "the trace to replay");
  profile::add_common_options(table, arguments.common);
}

int run_replay(const ReplayArguments& arguments) {
  profile::CommonOptions common = arguments.common;
  auto input = profile::TraceInput::open(arguments.trace);
  profile::settle_compensation(common, input->summary());
  std::ostringstream warnings;
  const auto symbols = profile::symbolizer_for(input->summary(), common.modules, &warnings);
  std::cerr << warnings.str();  // each value in it already printable
  profile::Names names(*symbols);
  profile::StandardOutput out;
  if (!input->summary().filter.empty()) out << printable(input->summary().filter) << '\n';
  profile::Replay replay(names, out);
  std::vector<profile::Replay::Mark> marks;
  for (const auto& mark : input->summary().marks) marks.push_back({mark.time_ns, mark.tid, mark.text});
  replay.set_marks(std::move(marks));
  profile::FilteringSliceObserver filtered(common.functions, names, replay);
  profile::SliceObserver* observer =
      common.functions.empty() ? static_cast<profile::SliceObserver*>(&replay) : &filtered;
  profile::ProfileBuilder builder(common.build, symbols.get(), observer);
  profile::read_with_symbols(*input, builder, *symbols, common.jobs);
  // The same choices as the report's: a --thread or --function that
  // matches nothing is an error.
  const profile::Profile result = profile::finish_profile(builder, common, names);
  replay.finish_marks(result.origin_ns);
  out.finish();
  profile::fail_if_cut_short({&input->summary()});
  return input->summary().lost_events ? kIncomplete : kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("replay", "each thread's calls and calls out in order, indented by depth, with durations",
                            replay_options, run_replay);

}  // namespace ombrel
