// ombrel report TRACE: per function and per call out, all threads and each
// thread, each thread's call tree, and what a cut-short trace left open.
#include <algorithm>
#include <iostream>

#include "command.h"
#include "command_options.h"
#include "output.h"
#include "report.h"
#include "trace_input.h"

namespace ombrel {
namespace {

int run_report(std::span<const std::string> arguments) {
  profile::CommonOptions common;
  profile::ReportOptions report;
  std::string trace_path;
  try {
    for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string& a = arguments[i];
      auto value = [&]() -> const std::string& {
        if (i + 1 >= arguments.size()) throw UsageError("option '" + a + "': needs a value");
        return arguments[++i];
      };
      if (profile::parse_common_option(arguments, i, common)) continue;
      if (a == "--top") {
        report.top = profile::parse_count(a, value());
      } else if (a == "--tree-depth") {
        report.tree_depth = static_cast<uint32_t>(std::min<uint64_t>(profile::parse_count(a, value()), 1u << 20));
      } else if (a == "--tree-cutoff") {
        const std::string& text = value();
        char* end = nullptr;
        report.tree_cutoff_percent = std::strtod(text.c_str(), &end);
        if (text.empty() || *end || !(report.tree_cutoff_percent >= 0) || report.tree_cutoff_percent > 100) {
          throw UsageError("--tree-cutoff '" + text + "': expected a percentage from 0 to 100");
        }
      } else if (a == "--no-all-threads") {
        report.all_threads = false;
      } else if (!a.empty() && a[0] == '-') {
        throw UsageError("unknown option '" + a + "': see 'ombrel report --help'");
      } else if (trace_path.empty()) {
        trace_path = a;
      } else {
        throw UsageError("unexpected argument '" + a + "': one trace at a time");
      }
    }
  } catch (const profile::Error& error) {
    throw UsageError(error.what());
  }
  if (trace_path.empty()) throw UsageError("missing argument 'TRACE': name the trace to report on");
  try {
    auto input = profile::TraceInput::open(trace_path);
    profile::settle_compensation(common, input->summary());
    const auto symbols = profile::symbolizer_for(input->summary(), common.modules, &std::cerr);
    profile::ProfileBuilder builder(common.build, symbols.get());
    input->read(builder);
    profile::Names names(*symbols);
    const profile::Profile result = profile::finish_profile(builder, common, names);
    report.trace_path = trace_path;
    report.filters_text = common.describe_filters();
    if (!input->summary().calibrated) std::cout << "note: the trace is uncalibrated; times are counter ticks\n";
    if (!input->summary().recording_stop.empty()) std::cout << "note: " << input->summary().recording_stop << '\n';
    if (input->summary().lost_events) {
      std::cout << "note: the runtime gave up " << profile::format_count(input->summary().lost_events)
                << " events; figures around them are incomplete\n";
    }
    profile::write_report(result, names, report, std::cout);
    std::cout.flush();
    if (!std::cout) throw Failure("cannot write report 'standard output': write failed");
  } catch (const profile::Error& error) {
    throw Failure(error.what());
  }
  return 0;
}

}  // namespace

OMBREL_COMMAND("report", "per-function, per-call-out and call-tree figures of a trace",
               "TRACE [--thread NAME|ID]... [--from T] [--to T] [--min-duration T] [--depth N]\n"
               "         [--function REGEX]... [--hide REGEX]...\n"
               "         [--compensate[=NS]] [--top N] [--tree-depth N] [--tree-cutoff PCT] [--no-all-threads]\n"
               "         [--symbols DIR]... [--executable FILE]\n"
               "  T is a duration such as 250ns, 3us, 1.5ms or 2s, counted from the start of recording.\n"
               "  --compensate subtracts the runtime's cost per event (recorded, or NS), never below zero.\n"
               "  --function keeps each outermost frame whose name matches, with its callees, as a root;\n"
               "  --hide gives a matching frame's own time to its caller and its callees to the caller.\n"
               "  TRACE may be an archive from 'ombrel archive'. Each module's file is found by build id at\n"
               "  its recorded path, beside the trace, in each --symbols DIR, then in DIR/.build-id/xx/rest.",
               &run_report);

}  // namespace ombrel
