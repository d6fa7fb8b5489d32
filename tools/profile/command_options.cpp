/*
 * Registers the options that the reading commands share and turns their text into typed values.
 * Registration only ties each option to a field of the caller's structs; the values arrive through
 * callbacks while the table is parsed, so those structs must outlive the parse. A check that needs
 * two options together waits until parsing is complete. Afterwards describe_filters reads the same
 * fields back as one line of text.
 */
#include "command_options.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "output.h"
#include "parallel_read.h"

namespace ombrel::profile {

// strtod reads the number and whatever it leaves over is taken as the unit, so "1.5ms" splits into
// 1.5 and "ms" and gives 1500000. The unit must match exactly: "3 us" leaves " us", which matches
// no unit and is rejected.
uint64_t parse_duration(const std::string& option, const std::string& text) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would reject good input.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  const std::string unit(end ? end : "");
  // Stays zero for an unknown unit, which the check below turns into an error.
  double scale = 0;
  if (unit.empty() || unit == "ns") {
    scale = 1;
  } else if (unit == "us") {
    scale = 1e3;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "s") {
    scale = 1e9;
  }
  // Written as !(value >= 0) so that NaN, which strtod accepts as text, fails along with negative
  // numbers. Infinity fails the upper bound, and end == text.c_str() means that no number was read
  // at all.
  if (text.empty() || end == text.c_str() || errno || scale == 0 || !(value >= 0) || value * scale > 1.8e19) {
    options::bad_value(option, text, "expected a duration such as 250ns, 3us, 1.5ms or 2s");
  }
  // Fractions of a nanosecond round to the nearest whole one: 1.0004us is 1000.4 and becomes 1000,
  // and 0.4ns becomes 0.
  return static_cast<uint64_t>(std::llround(value * scale));
}

uint64_t parse_count(const std::string& option, const std::string& text) {
  return options::whole_number(option, text, 0, UINT64_MAX);
}

void add_module_options(CLI::App& table, ModuleOptions& modules) {
  options::folders(table, "--symbols", modules.symbol_folders, "DIR",
                   "Also look for the trace's modules in DIR, by build id: a file of the recorded name, then a "
                   "debuginfod-style DIR/.build-id/xx/rest. The recorded path and the trace's own folder are "
                   "looked at first; a module found nowhere is said once on standard error.")
      ->group("modules");
  options::text(table, "--executable", modules.executable, "FILE",
                "Take the program's names from FILE instead of looking for it; its build id must be the "
                "trace's.")
      ->group("modules");
}

void add_common_options(CLI::App& table, CommonOptions& options) {
  Filters& filters = options.build.filters;
  // The inner callback runs during the parse, after this helper's parameters are gone. It
  // therefore copies the name, while target refers to the field itself, which lives as long as
  // options does.
  const auto duration = [&table](const std::string& name, uint64_t& target, const std::string& help) {
    options::converted(table, name, "T", help, [&target, name](const std::string& text) {
      target = parse_duration(name, text);
    })->group("filters");
  };
  options::texts(table, "--thread", filters.threads, "NAME|ID",
                 "Only this thread: its name as the report heads it (main, Thread_no_1, ...) or its id. "
                 "A name or id that matches no thread is an error that lists the threads there are.")
      ->group("filters");
  duration("--from", filters.from_ns,
           "Only time from T on, counted from the trace's first event. T is a duration such as 250ns, "
           "3us, 1.5ms or 2s; a bare number is nanoseconds. Frames that straddle the edge count the part inside.");
  duration("--to", filters.to_ns, "Only time up to T, counted like --from.");
  duration("--min-duration", filters.min_duration_ns,
           "Frames shorter than T are not shown as frames of their own: their time counts as their "
           "caller's exclusive time.");
  options::converted(table, "--depth", "N",
                     "Frames deeper than N levels below a thread's outermost frame are not kept as frames: "
                     "their time counts as the exclusive time of their ancestor at level N, in every table, "
                     "tree and export. (report's --tree-depth only shortens the printed tree.) 1 to 1048576.",
                     [&filters](const std::string& text) {
                       // 1u << 20 is the 1048576 of the help text. The bound also keeps the value
                       // well within uint32_t, so the cast loses nothing.
                       filters.max_depth = static_cast<uint32_t>(options::whole_number("--depth", text, 1, 1u << 20));
                     })
      ->group("filters");
  auto& functions = options.functions;
  options::converted(table, "--function", "REGEX",
                     "Only the frames of functions whose name matches REGEX (ECMAScript, searched in the "
                     "demangled name), each outermost match re-rooted as a tree of its own with all its callees. "
                     "A pattern that matches no frame is an error.",
                     [&functions](const std::string& pattern) {
                       // The compiled pattern is not kept: only the text is stored. Compiling
                       // comes before the push, so a pattern on which it throws is not added.
                       compile_pattern("--function", pattern);
                       functions.focus.push_back(pattern);
                     })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("filters");
  options::converted(table, "--hide", "REGEX",
                     "Fold the frames of matching functions into their callers: a hidden frame's own time "
                     "becomes its caller's, its callees become the caller's.",
                     [&functions](const std::string& pattern) {
                       compile_pattern("--hide", pattern);
                       functions.hide.push_back(pattern);
                     })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->group("filters");
  add_module_options(table, options.modules);
  options::flag_with_value(table, "--compensate", "NS",
                           "Subtract the probes' own cost from every frame: each event at its own kind's cost as the "
                           "runtime measured it at the end of the run (a killed run has none), or NS nanoseconds per "
                           "event. Never below zero; the heading says what was subtracted.",
                           [&options](std::optional<std::string> text) {
                             options.compensate = true;
                             // A bare --compensate comes as no value or as "true". Either way
                             // overhead stays unset, which means the recorded costs, whereas
                             // --compensate=35 sets it to 35. An explicit 0 is still a set value
                             // and differs from unset.
                             if (text && *text != "true") {
                               options.overhead = options::decimal("--compensate", *text, 0, 1e9,
                                                                   "expected nanoseconds per event");
                             }
                           })
      ->group("compensation");
  options::converted(table, "--jobs", "N",
                     "Read the trace on N threads (0: one per hardware thread). Each thread's chunks are decoded and "
                         "built into parts of its profile in parallel, then joined in order; the result is the same for "
                         "every N. Default: every core where the profile can be built in parts, one thread where it "
                         "cannot (chrome export, replay, --depth: see docs/report.md).",
                     [&options](const std::string& text) {
                       const auto jobs = static_cast<unsigned>(options::whole_number("--jobs", text, 0, 1024));
                       // An explicit 0 is resolved here, because 0 in options.jobs already means
                       // that the option was not given and the reader chooses.
                       options.jobs = jobs == 0 ? default_jobs() : jobs;
                     })
      ->group("performance");
  // --from and --to may come in either order, so comparing them in either one's callback could see
  // the other's default. An empty window with both ends equal passes; --from 2s --to 1s does not.
  table.parse_complete_callback([&filters] {
    if (filters.from_ns > filters.to_ns) {
      options::bad_value("--from", format_duration(filters.from_ns), "the window ends before it starts");
    }
  });
}

// Lists the filters in a fixed order, whatever their order on the command line, and returns an
// empty string when none is in force. Thread main with a depth of 5 gives "thread main, depth 5 at
// most".
std::string CommonOptions::describe_filters() const {
  const Filters& f = build.filters;
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  for (const auto& t : f.threads) add("thread " + t);
  if (f.from_ns) add("from " + format_duration(f.from_ns));
  // The upper limits are compared with a default Filters rather than with zero, so the text
  // follows if a default changes. Giving the default value explicitly reads the same as leaving
  // the option out.
  if (f.to_ns != Filters{}.to_ns) add("to " + format_duration(f.to_ns));
  if (f.min_duration_ns) add("frames of at least " + format_duration(f.min_duration_ns));
  if (f.max_depth != Filters{}.max_depth) add("depth " + std::to_string(f.max_depth) + " at most");
  if (!functions.empty()) add(functions.describe());
  return text;
}

}  // namespace ombrel::profile
