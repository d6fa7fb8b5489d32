// ombrel report TRACE: per function and per call out, all threads and each
// thread, each thread's call tree, and what a cut-short trace left open.
#include <algorithm>

#include "command.h"
#include "command_options.h"
#include "output.h"
#include "pipeline.h"
#include "report.h"

namespace ombrel {
namespace {

// The parser fills this through the option table and run_report then gets it as const. full_names
// sits outside ReportOptions because it is applied to the Names object before write_report is
// called.
struct ReportArguments {
  std::string trace;
  bool full_names = false;
  profile::CommonOptions common;
  profile::ReportOptions report;
};

void report_options(CLI::App& table, ReportArguments& arguments) {
  table.description(
      "Per function (calls, exclusive, inclusive, average, minimum and maximum time), per call out of "
      "instrumented code (calls and time inside), for all threads together and for each thread; then each "
      "thread's call tree and the frames still open where a cut-short trace ends. Exclusive time is a "
      "frame's own; inclusive adds its callees' and counts a recursive function's time once.");
  options::positional(table, "TRACE", arguments.trace, "the trace to report on");
  profile::add_common_options(table, arguments.common);
  // The converters below run while the command line is parsed, after this function has returned.
  // `report` is itself a reference, so what they capture is the object inside `arguments`, which
  // the shared_ptr in command_with_options keeps alive.
  auto& report = arguments.report;
  options::converted(table, "--sort", "KEY",
                     "What the function and call-out tables are sorted by, largest first: calls, inclusive, "
                     "exclusive (the default), average or maximum time. For a call out, inclusive and "
                     "exclusive are both its time inside.",
                     [&report](const std::string& text) {
                       const auto key = profile::sort_key_named(text);
                       // An unknown key must not get past this line, since the next one
                       // dereferences the optional.
                       if (!key) options::bad_value("--sort", text, "expected calls, inclusive, exclusive, average or maximum");
                       report.sort = *key;
                     })
      ->group("layout");
  options::converted(table, "--top", "N", "Rows per table (default 20); 0 prints every row.",
                     [&report](const std::string& text) {
                       report.top = options::whole_number("--top", text, 0, UINT32_MAX);
                     })
      ->group("layout");
  options::converted(table, "--tree-depth", "N",
                     "Levels of each thread's call tree that are printed (default 12); 0 prints no tree. Only "
                     "the printout is cut: the figures stay those of the whole tree (the --depth filter is what "
                     "changes the figures).",
                     [&report](const std::string& text) {
                       // The upper bound, 1u << 20 (1048576), fits in 32 bits, so the cast cannot
                       // change an accepted value. 0 has to stay in the range because it means
                       // that no tree is printed.
                       report.tree_depth = static_cast<uint32_t>(options::whole_number("--tree-depth", text, 0, 1u << 20));
                     })
      ->group("layout");
  options::converted(table, "--tree-cutoff", "PCT",
                     "Tree paths whose inclusive time is below PCT percent of their thread's time are left out "
                     "of the printed tree (default 0.5; 0 prints every path); a line says how many were left out.",
                     [&report](const std::string& text) {
                       // The value is a percentage, not a fraction: with 0.5, a thread that took 2
                       // s has its paths below 10 ms left out of the printed tree.
                       report.tree_cutoff_percent =
                           options::decimal("--tree-cutoff", text, 0, 100, "expected a percentage from 0 to 100");
                     })
      ->group("layout");
  options::converted(table, "--callers", "REGEX",
                     "Instead of the tables and trees: for each function whose name matches REGEX (as --function "
                     "matches), every call path that reaches it, merged from the function outwards to each "
                     "thread, with its calls and times on each path, then what it called. A pattern that "
                     "matches no function is an error.",
                     [&report](const std::string& pattern) {
                       // Called for its check alone: the result is dropped and the pattern is
                       // stored as text. Whatever it throws is thrown during parsing, so
                       // run_command turns it into a usage error before any trace is opened.
                       profile::compile_pattern("--callers", pattern);
                       // Appended, not assigned, so that a repeated --callers adds a pattern
                       // instead of replacing the one before.
                       report.callers.push_back(pattern);
                     })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("layout");
  options::flag(table, "--full-names", arguments.full_names,
                "Print every name whole. By default template arguments become <...> and parameter lists (...), "
                "except where that would give two functions one name; on a terminal each row is also cut to "
                "its width.")
      ->group("layout");
  // The option is worded negatively but the field positively: the trailing false is the value
  // stored when the flag is given.
  options::flag(table, "--no-all-threads", report.all_threads,
                "Leave out the two all-threads tables (functions and calls out summed over every thread); each "
                "thread's own tables and tree are still printed.",
                false)
      ->group("layout");
}

// Reads the whole trace first, then prints the notes on its condition, the report proper and last
// the calls dropped while recording. The notes come first so that a reader knows of ticks, gaps or
// a missing end before meeting the figures.
int run_report(const ReportArguments& arguments) {
  // A copy, because the arguments are const while the width, trace path and filter text are only
  // filled in here.
  profile::ReportOptions report = arguments.report;
  auto source = profile::open_profile(arguments.trace, arguments.common);
  const profile::Profile result = source.read();
  profile::Names& names = source.names();
  if (!arguments.full_names) {
    // Needs the finished result: names can only be shortened without giving two functions the same
    // one when the functions that occur are known. It must also come before write_report, which
    // takes its labels from the same Names object. With --full-names the width keeps its default
    // too, so rows are not fitted to the terminal.
    names.use_short_names(result);
    report.width = profile::terminal_width();
  }
  report.trace_path = arguments.trace;
  report.filters_text = source.options().describe_filters();
  const profile::TraceSummary& summary = source.summary();
  profile::StandardOutput out;
  if (!summary.calibrated) out << "note: the trace is uncalibrated; times are counter ticks\n";
  if (!summary.filter.empty()) out << printable(summary.filter) << '\n';
  for (const auto& mark : summary.marks) {
    // Marks are printed relative to the result's origin, and one made earlier is shown at 0
    // instead of as a negative or wrapped difference. With an origin of 1000 ns, a mark at 1500 is
    // given as 500 and one at 900 as 0.
    out << "mark: " << profile::format_duration(mark.time_ns >= result.origin_ns ? mark.time_ns - result.origin_ns : 0)
        << " tid " << mark.tid << " " << printable(mark.text) << '\n';
  }
  if (!summary.recording_stop.empty()) out << "note: " << printable(summary.recording_stop) << '\n';
  if (!summary.cut_short.empty()) out << "note: the trace is incomplete: " << printable(summary.cut_short) << '\n';
  if (summary.lost_events) {
    out << "note: the runtime gave up " << profile::format_count(summary.lost_events)
        << " events; figures around them are incomplete\n";
  }
  profile::write_report(result, names, report, out);
  // min_time_ns is tested for presence, so the section appears whenever the trace names a
  // threshold, even if nothing was dropped; it then says "none".
  if (summary.min_time_ns) {
    out << "\n-- calls shorter than " << profile::format_duration(*summary.min_time_ns)
        << ", taken back while recording (their time is their callers')\n       calls  function\n";
    for (const auto& [function, calls] : summary.dropped) {
      // Right-aligns the count in 12 columns: 9 characters get 3 spaces, 12 or more get none. The
      // comparison has to come before the subtraction because sizes are unsigned, and 12 - 13
      // would wrap to an enormous string length.
      out << std::string(12 > profile::format_count(calls).size() ? 12 - profile::format_count(calls).size() : 0, ' ')
          << profile::format_count(calls) << "  " << printable(names.function_label(profile::FrameKind::Function, function))
          << '\n';
    }
    // These calls are known only as a total, without a function, so they are missing from the rows
    // above. "none" below therefore needs both the list and this total to be empty.
    if (summary.dropped_other) out << "  " << profile::format_count(summary.dropped_other) << " more of functions not told apart\n";
    if (summary.dropped.empty() && !summary.dropped_other) out << "  none\n";
  }
  // The output is completed before the source is finished, whose return value becomes the
  // command's exit status. A damaged trace thus still gets its full report.
  out.finish();
  return source.finish();
}

}  // namespace

// Runs as a static's constructor, before main, and stores only function pointers. The arguments
// object is created anew each time a Table is built from the command, so help and a run never
// share values.
OMBREL_COMMAND_WITH_OPTIONS("report", "per-function, per-call-out and call-tree figures of a trace", report_options,
                            run_report);

}  // namespace ombrel
