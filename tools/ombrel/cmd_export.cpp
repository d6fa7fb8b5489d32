// ombrel export TRACE --format F -o FILE: the profile in a format that a
// standard viewer opens. Every file is written whole or not at all.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "command.h"
#include "command_options.h"
#include "exports.h"
#include "output.h"
#include "trace_input.h"

namespace ombrel {
namespace {

// Beyond this a browser's trace viewer slows to a crawl or gives up (about
// 125 MB of JSON; Perfetto's and speedscope's tabs ran out of memory on
// files three times that).
constexpr uint64_t kLargeChromeEvents = 1'000'000;

struct ExportArguments {
  std::string trace, format, output;
  profile::CommonOptions common;
  profile::StackShape shape;
  bool full_names = false;
  uint64_t max_events = kLargeChromeEvents;
};

void export_options(CLI::App& table, ExportArguments& arguments) {
  table.description(
      "Writes the trace's profile in a format that a standard viewer opens: chrome (trace-event JSON for "
      "Perfetto or speedscope), folded (stacks for flame-graph tools), callgrind (KCachegrind, "
      "callgrind_annotate), svg (a flame graph for a browser), pprof (go tool pprof). Every file is written "
      "whole or not at all.");
  options::positional(table, "TRACE", arguments.trace, "the trace to export");
  options::choice(table, "-f,--format", arguments.format, {"chrome", "folded", "callgrind", "svg", "pprof"},
                  "the format to write")
      ->required();
  options::text(table, "-o,--output", arguments.output, "FILE",
                "the file to write, '-' for standard output; a regular file is replaced whole or not at all, a "
                "device or FIFO written in place. callgrind also writes <thread>.<name of FILE> for each thread "
                "beside a regular FILE.")
      ->required();
  profile::add_common_options(table, arguments.common);
  options::flag(table, "--merge-recursion", arguments.shape.merge_recursion,
                "folded, svg, pprof: a function that calls itself directly is one frame, its inner calls' time "
                "that frame's own and their callees merged by path; calls count the outermost activations.")
      ->group("shape");
  options::converted(table, "--max-depth", "N",
                     "folded, svg, pprof: frames deeper than N levels are merged into their ancestor at level N, "
                     "their time its own (as --depth does to every figure, after a build that stays parallel). "
                     "chrome, callgrind: --depth N. 1 to 1048576.",
                     [&arguments](const std::string& text) {
                       arguments.shape.max_depth =
                           static_cast<uint32_t>(options::whole_number("--max-depth", text, 1, 1u << 20));
                     })
      ->group("shape");
  options::flag(table, "--full-names", arguments.full_names,
                "folded, svg, pprof: every name whole. By default template arguments become <...> and parameter "
                "lists (...), except where that would give two functions one name; the SVG's tooltips and "
                "pprof's system names keep the whole name. (chrome and callgrind are always whole.)")
      ->group("shape");
  options::converted(table, "--max-events", "N",
                     "chrome: at most N slices (default 1000000, which browser viewers open), by leaving out "
                     "the shortest: the file's otherData.left_out and a note say from which duration on slices "
                     "were kept. 0 writes every slice.",
                     [&arguments](const std::string& text) {
                       arguments.max_events = options::whole_number("--max-events", text, 0, UINT64_MAX);
                     })
      ->group("shape");
}

// What the filters and shape choose, sent through the function filter when
// there is one.
struct SliceRoute {
  profile::FilteringSliceObserver filtered;
  profile::SliceObserver* observer;
  SliceRoute(const profile::CommonOptions& common, const profile::Names& names, profile::SliceObserver& to)
      : filtered(common.functions, names, to), observer(common.functions.empty() ? &to : &filtered) {}
};

// A first read that counts the slices by duration; the note on what a
// chrome export within `budget` slices leaves out, with the duration to keep
// from set in `common` (empty when everything fits).
std::string bound_chrome_slices(profile::TraceInput& input, const profile::ModuleSymbolizer& symbols,
                                const profile::Names& names, profile::CommonOptions& common, uint64_t budget) {
  profile::SliceCensus census;
  SliceRoute route(common, names, census);
  profile::ProfileBuilder builder(common.build, &symbols, route.observer);
  profile::read_with_symbols(input, builder, symbols, common.jobs);
  profile::finish_profile(builder, common, names);
  uint64_t& min_ns = common.build.filters.min_duration_ns;
  const auto bound = census.bound(budget, min_ns);
  if (bound.min_duration_ns <= min_ns) return {};
  min_ns = bound.min_duration_ns;
  return "the " + profile::format_count(census.slices() - bound.kept) + " slices shorter than " +
         profile::format_duration(min_ns) + " (of " + profile::format_count(census.slices()) +
         "), to stay within " + profile::format_count(budget) +
         " slices, which browser viewers open; --max-events 0 writes every slice";
}

int run_export(const ExportArguments& arguments) {
  profile::CommonOptions common = arguments.common;
  const std::string& trace_path = arguments.trace;
  const std::string& format = arguments.format;
  const std::string& output = arguments.output;
  try {
    auto input = profile::TraceInput::open(trace_path);
    profile::settle_compensation(common, input->summary());
    std::ostringstream warnings;
    const auto symbols = profile::symbolizer_for(input->summary(), common.modules, &warnings);
    std::cerr << warnings.str();  // each value in it already printable
    profile::Names names(*symbols);
    profile::ProcessInfo process{input->summary().program, input->summary().pid, input->summary().filter, {}};
    for (const auto& mark : input->summary().marks) process.marks.push_back({mark.time_ns, mark.tid, mark.text});
    // What the recording left out, on standard error: standard output may be the export itself.
    if (!process.filter.empty()) std::cerr << "ombrel: note: " << printable(input->summary().path) << ": " << printable(process.filter) << '\n';
    profile::OutputFile file(output);
    const bool stacks = format == "folded" || format == "svg" || format == "pprof";
    if (!stacks && arguments.shape.merge_recursion) {
      throw UsageError("--merge-recursion: " + format + " keeps every activation; it folds folded, svg and pprof");
    }
    if (!stacks && arguments.shape.max_depth != 0) {
      common.build.filters.max_depth = std::min(common.build.filters.max_depth, arguments.shape.max_depth);
    }
    if (format == "chrome") {
      const std::string left_out =
          arguments.max_events == 0 ? std::string() : bound_chrome_slices(*input, *symbols, names, common, arguments.max_events);
      profile::ChromeTraceWriter writer(file, names, process);
      SliceRoute route(common, names, writer);
      profile::ProfileBuilder builder(common.build, symbols.get(), route.observer);
      profile::read_with_symbols(*input, builder, *symbols, common.jobs);
      const profile::Profile result = profile::finish_profile(builder, common, names);
      writer.set_left_out(left_out);
      writer.finish(result);
      file.commit();
      // On standard output the export stands alone.
      profile::StandardOutput out;
      if (output != "-") out << "wrote " << printable(output) << ": " << profile::format_count(writer.events()) << " events, "
                << profile::format_count(file.bytes_written()) << " bytes\n";
      if (!left_out.empty()) {
        std::cerr << "ombrel: note: " << printable(output) << " leaves out " << left_out << '\n';
      } else if (writer.events() > kLargeChromeEvents) {
        std::cerr << "ombrel: note: " << printable(output) << " holds " << profile::format_count(writer.events())
                  << " events; browser viewers struggle beyond about a million. Narrow it with --thread, "
                     "--from/--to, --min-duration or --depth.\n";
      }
      out.finish();
      profile::fail_if_cut_short({&input->summary()});
      return input->summary().lost_events ? kIncomplete : kSuccess;
    }
    profile::ProfileBuilder builder(common.build, symbols.get());
    profile::read_with_symbols(*input, builder, *symbols, common.jobs);
    const profile::Profile result = profile::shaped_stacks(profile::finish_profile(builder, common, names),
                                                           stacks ? arguments.shape : profile::StackShape{});
    if (stacks && !arguments.full_names) names.use_short_names(result);
    std::vector<std::string> written;
    if (format == "folded") {
      profile::write_folded_stacks(result, names, file);
    } else if (format == "svg") {
      const std::string program = process.program.substr(process.program.rfind('/') + 1);
      profile::write_flame_graph_svg(result, names, program + " (" + trace_path + ")", file);
    } else if (format == "pprof") {
      // pprof takes the first mapping for the main binary.
      auto modules = symbols->modules();
      std::stable_partition(modules.begin(), modules.end(), [&](const auto& m) { return m.path == process.program; });
      profile::write_pprof_profile(result, names, modules, file);
    } else {
      profile::write_callgrind_profile(result, names, nullptr, process, file);
      // One part per thread beside a file; a stream or device takes only the whole.
      for (const auto& thread : result.threads) {
        if (!file.is_regular()) break;
        const std::string part = profile::callgrind_part_path(output, thread);
        profile::OutputFile part_file(part, profile::OutputFile::Naming::Derived);
        profile::write_callgrind_profile(result, names, &thread, process, part_file);
        part_file.commit();
        written.push_back(part);
      }
    }
    file.commit();
    if (output != "-") {
      profile::StandardOutput out;
      out << "wrote " << printable(output) << '\n';
      for (const auto& part : written) out << "wrote " << printable(part) << '\n';
      out.finish();
    }
    profile::fail_if_cut_short({&input->summary()});
    return input->summary().lost_events ? kIncomplete : kSuccess;
  } catch (const profile::Error& error) {
    throw Failure(error.what(), error.status);
  }
  return kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("export", "write a trace's profile for a standard viewer", export_options, run_export);

}  // namespace ombrel
