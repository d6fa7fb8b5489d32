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
                "the file to write; callgrind also writes FILE-<thread> for each thread beside it")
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
    if (format == "chrome") {
      profile::AtomicFile file(output);
      profile::ChromeTraceWriter writer(file, names);
      profile::FilteringSliceObserver filtered(common.functions, names, writer);
      profile::SliceObserver* observer = common.functions.empty() ? static_cast<profile::SliceObserver*>(&writer)
                                                                   : &filtered;
      profile::ProfileBuilder builder(common.build, symbols.get(), observer);
      input->read(builder);
      profile::Profile built = builder.finish();
      profile::check_thread_choice(common, built, builder);
      const profile::Profile result = profile::apply_function_filters(std::move(built), common.functions, names);
      writer.finish(result);
      file.commit();
      std::cout << "wrote " << printable(output) << ": " << profile::format_count(writer.events()) << " events, "
                << profile::format_count(file.bytes_written()) << " bytes\n";
      if (writer.events() > kLargeChromeEvents) {
        std::cerr << "ombrel: note: " << printable(output) << " holds " << profile::format_count(writer.events())
                  << " events; browser viewers struggle beyond about a million. Narrow it with --thread, "
                     "--from/--to, --min-duration or --depth.\n";
      }
      return 0;
    }
    profile::ProfileBuilder builder(common.build, symbols.get());
    input->read(builder);
    profile::Profile built = builder.finish();
    profile::check_thread_choice(common, built, builder);
    const profile::Profile result = profile::apply_function_filters(std::move(built), common.functions, names);
    const std::string& program = input->summary().program;
    std::vector<std::string> written;
    if (format == "folded") {
      profile::write_file_atomically(output, profile::folded_stacks(result, names));
    } else if (format == "svg") {
      profile::write_file_atomically(output, profile::flame_graph_svg(result, names, program + " (" + trace_path + ")"));
    } else if (format == "pprof") {
      // pprof takes the first mapping for the main binary.
      auto modules = symbols->modules();
      std::stable_partition(modules.begin(), modules.end(), [&](const auto& m) { return m.path == program; });
      profile::write_file_atomically(output, profile::pprof_profile(result, names, modules));
    } else {
      profile::write_file_atomically(output, profile::callgrind_profile(result, names, nullptr, program));
      for (const auto& thread : result.threads) {
        const std::string part = profile::callgrind_part_path(output, thread);
        profile::write_file_atomically(part, profile::callgrind_profile(result, names, &thread, program));
        written.push_back(part);
      }
    }
    std::cout << "wrote " << printable(output) << '\n';
    for (const auto& part : written) std::cout << "wrote " << printable(part) << '\n';
  } catch (const profile::Error& error) {
    throw Failure(error.what());
  }
  return kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("export", "write a trace's profile for a standard viewer", export_options, run_export);

}  // namespace ombrel
