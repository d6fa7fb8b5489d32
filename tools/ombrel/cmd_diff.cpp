// ombrel diff A B: two traces' functions and calls out side by side, matched
// by name, with the change from A to B.
#include <iostream>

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
  side.symbols = profile::symbolizer_for(side.input->summary());
  profile::ProfileBuilder builder(common.build, side.symbols.get());
  side.input->read(builder);
  side.result = builder.finish();
  return side;
}

int run_diff(std::span<const std::string> arguments) {
  profile::CommonOptions common;
  profile::DiffOptions options;
  std::vector<std::string> paths;
  try {
    for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string& a = arguments[i];
      if (profile::parse_common_option(arguments, i, common)) continue;
      if (a == "--top") {
        if (i + 1 >= arguments.size()) throw UsageError("option '" + a + "': needs a value");
        options.top = profile::parse_count(a, arguments[++i]);
      } else if (!a.empty() && a[0] == '-') {
        throw UsageError("unknown option '" + a + "': see 'ombrel diff --help'");
      } else if (paths.size() < 2) {
        paths.push_back(a);
      } else {
        throw UsageError("unexpected argument '" + a + "': two traces, A and B");
      }
    }
  } catch (const profile::Error& error) {
    throw UsageError(error.what());
  }
  if (paths.size() < 2) throw UsageError("missing argument '" + std::string(paths.empty() ? "A" : "B") + "': name two traces");
  try {
    const Side before = read_side(paths[0], common);
    const Side after = read_side(paths[1], common);
    profile::Names before_names(*before.symbols), after_names(*after.symbols);
    options.before_path = paths[0];
    options.after_path = paths[1];
    options.filters_text = common.describe_filters();
    const auto rows = profile::diff_profiles(before.result, before_names, after.result, after_names);
    profile::write_diff(rows, before.result, after.result, options, std::cout);
    std::cout.flush();
    if (!std::cout) throw Failure("cannot write diff 'standard output': write failed");
  } catch (const profile::Error& error) {
    throw Failure(error.what());
  }
  return 0;
}

}  // namespace

OMBREL_COMMAND("diff", "two traces side by side: calls and times per function and per call out, with the change",
               "A B [--thread NAME|ID]... [--from T] [--to T] [--min-duration T] [--depth N]\n"
               "         [--compensate[=NS]] [--top N]\n"
               "  Functions and destinations are matched by name, so A and B may come from different builds.\n"
               "  Rows come by the size of the change in exclusive time (time inside, for calls out), largest first;\n"
               "  'new' and 'gone' mark what only one trace has. The filters apply to both traces.",
               &run_diff);

}  // namespace ombrel
