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

// Beyond this a browser's trace viewer slows to a crawl or gives up.
constexpr uint64_t kLargeChromeEvents = 1'000'000;

struct ExportArguments {
  std::string trace, format, output;
  profile::CommonOptions common;
};

void export_options(CLI::App& table, ExportArguments& arguments) {
  table.description(
      "Writes the trace's profile in a format that a standard viewer opens: chrome (trace-event JSON for "
      "Perfetto or chrome://tracing), folded (stacks for flame-graph tools), callgrind (KCachegrind, "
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
    const profile::ProcessInfo process{input->summary().program, input->summary().pid};
    profile::OutputFile file(output);
    if (format == "chrome") {
      profile::ChromeTraceWriter writer(file, names, process);
      profile::FilteringSliceObserver filtered(common.functions, names, writer);
      profile::SliceObserver* observer = common.functions.empty() ? static_cast<profile::SliceObserver*>(&writer)
                                                                   : &filtered;
      profile::ProfileBuilder builder(common.build, symbols.get(), observer);
      profile::read_with_symbols(*input, builder, *symbols, common.jobs);
      const profile::Profile result = profile::finish_profile(builder, common, names);
      writer.finish(result);
      file.commit();
      // On standard output the export stands alone.
      if (output != "-") std::cout << "wrote " << printable(output) << ": " << profile::format_count(writer.events()) << " events, "
                << profile::format_count(file.bytes_written()) << " bytes\n";
      if (writer.events() > kLargeChromeEvents) {
        std::cerr << "ombrel: note: " << printable(output) << " holds " << profile::format_count(writer.events())
                  << " events; browser viewers struggle beyond about a million. Narrow it with --thread, "
                     "--from/--to, --min-duration or --depth.\n";
      }
      profile::fail_if_cut_short({&input->summary()});
      return input->summary().lost_events ? kIncomplete : kSuccess;
    }
    profile::ProfileBuilder builder(common.build, symbols.get());
    profile::read_with_symbols(*input, builder, *symbols, common.jobs);
    const profile::Profile result = profile::finish_profile(builder, common, names);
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
      std::cout << "wrote " << printable(output) << '\n';
      for (const auto& part : written) std::cout << "wrote " << printable(part) << '\n';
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
