// ombrel replay TRACE: each thread's calls and calls out in the order they
// began, indented by depth, with their durations.

#include "command.h"
#include "command_options.h"
#include "output.h"
#include "pipeline.h"
#include "replay.h"

namespace ombrel {
namespace {

// Holds the trace path and the filters shared with the other profile commands; replay adds no
// options of its own.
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
  auto source = profile::open_profile(arguments.trace, arguments.common);
  profile::StandardOutput out;
  if (!source.summary().filter.empty()) out << printable(source.summary().filter) << '\n';
  profile::Replay replay(source.names(), out);
  std::vector<profile::Replay::Mark> marks;
  for (const auto& mark : source.summary().marks) marks.push_back({mark.time_ns, mark.tid, mark.text});
  replay.set_marks(std::move(marks));
  // The same choices as the report's: a --thread or --function that
  // matches nothing is an error.
  const profile::Profile result = source.read(&replay);
  replay.finish_marks(result.origin_ns);
  out.finish();
  return source.finish();
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("replay", "each thread's calls and calls out in order, indented by depth, with durations",
                            replay_options, run_replay);

}  // namespace ombrel
