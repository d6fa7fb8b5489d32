// ombrel replay TRACE: each thread's calls and calls out in the order they
// began, indented by depth, with their durations.
#include <iostream>

#include "command.h"
#include "command_options.h"
#include "filters.h"
#include "output.h"
#include "replay.h"
#include "trace_input.h"

namespace ombrel {
namespace {

int run_replay(std::span<const std::string> arguments) {
  profile::CommonOptions common;
  std::string trace_path;
  try {
    for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string& a = arguments[i];
      if (profile::parse_common_option(arguments, i, common)) continue;
      if (!a.empty() && a[0] == '-') {
        throw UsageError("unknown option '" + a + "': see 'ombrel replay --help'");
      } else if (trace_path.empty()) {
        trace_path = a;
      } else {
        throw UsageError("unexpected argument '" + a + "': one trace at a time");
      }
    }
  } catch (const profile::Error& error) {
    throw UsageError(error.what());
  }
  if (trace_path.empty()) throw UsageError("missing argument 'TRACE': name the trace to replay");
  try {
    auto input = profile::TraceInput::open(trace_path);
    profile::settle_compensation(common, input->summary());
    const auto symbols = profile::symbolizer_for(input->summary(), common.modules, &std::cerr);
    profile::Names names(*symbols);
    profile::Replay replay(names, std::cout);
    profile::FilteringSliceObserver filtered(common.functions, names, replay);
    profile::SliceObserver* observer =
        common.functions.empty() ? static_cast<profile::SliceObserver*>(&replay) : &filtered;
    profile::ProfileBuilder builder(common.build, symbols.get(), observer);
    input->read(builder);
    // Checks the choices (a --function that matches nothing is an error).
    profile::apply_function_filters(builder.finish(), common.functions, names);
    std::cout.flush();
    if (!std::cout) throw Failure("cannot write replay 'standard output': write failed");
  } catch (const profile::Error& error) {
    throw Failure(error.what());
  }
  return 0;
}

}  // namespace

OMBREL_COMMAND("replay", "each thread's calls and calls out in order, indented by depth, with durations",
               "TRACE [--thread NAME|ID]... [--from T] [--to T] [--min-duration T] [--depth N]\n"
               "         [--function REGEX]... [--hide REGEX]... [--compensate[=NS]] [--symbols DIR]... [--executable FILE]\n"
               "  One line per frame, in the order the frames began: its start (us from the start of recording),\n"
               "  its duration and its name, indented by depth. A frame with callees shown opens with 'f {' and\n"
               "  closes with '} f' and its duration; 'call' marks a call out of instrumented code, 'jump' outside\n"
               "  code reached by a tail jump. The filters are the report's: frames shorter than --min-duration,\n"
               "  deeper than --depth or outside --from/--to are left out. A whole run is millions of lines:\n"
               "  pick a thread and a window.",
               &run_replay);

}  // namespace ombrel
