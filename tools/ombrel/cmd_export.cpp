// ombrel export TRACE --format F -o FILE: the profile in a format that a
// standard viewer opens. Every file is written whole or not at all.
#include <algorithm>
#include <iostream>

#include "command.h"
#include "command_options.h"
#include "exports.h"
#include "output.h"
#include "trace_input.h"

namespace ombrel {
namespace {

// Beyond this a browser's trace viewer slows to a crawl or gives up.
constexpr uint64_t kLargeChromeEvents = 1'000'000;

int run_export(std::span<const std::string> arguments) {
  profile::CommonOptions common;
  std::string trace_path, format, output;
  try {
    for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string& a = arguments[i];
      auto value = [&]() -> const std::string& {
        if (i + 1 >= arguments.size()) throw UsageError("option '" + a + "': needs a value");
        return arguments[++i];
      };
      if (profile::parse_common_option(arguments, i, common)) continue;
      if (a == "--format" || a == "-f") {
        format = value();
      } else if (a == "-o" || a == "--output") {
        output = value();
      } else if (!a.empty() && a[0] == '-') {
        throw UsageError("unknown option '" + a + "': see 'ombrel export --help'");
      } else if (trace_path.empty()) {
        trace_path = a;
      } else {
        throw UsageError("unexpected argument '" + a + "': one trace at a time");
      }
    }
  } catch (const profile::Error& error) {
    throw UsageError(error.what());
  }
  if (trace_path.empty()) throw UsageError("missing argument 'TRACE': name the trace to export");
  static const std::vector<std::string> formats = {"chrome", "folded", "callgrind", "svg", "pprof"};
  if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
    throw UsageError("format '" + format + "': expected chrome, folded, callgrind, svg or pprof");
  }
  if (output.empty()) throw UsageError("missing option '-o': name the file to write");
  try {
    auto input = profile::TraceInput::open(trace_path);
    profile::settle_compensation(common, input->summary());
    const auto symbols = profile::symbolizer_for(input->summary(), common.modules, &std::cerr);
    profile::Names names(*symbols);
    const profile::ProcessInfo process{input->summary().program, input->summary().pid};
    profile::OutputFile file(output);
    if (format == "chrome") {
      profile::ChromeTraceWriter writer(file, names, process);
      profile::FilteringSliceObserver filtered(common.functions, names, writer);
      profile::SliceObserver* observer = common.functions.empty() ? static_cast<profile::SliceObserver*>(&writer)
                                                                   : &filtered;
      profile::ProfileBuilder builder(common.build, symbols.get(), observer);
      input->read(builder);
      const profile::Profile result = profile::finish_profile(builder, common, names);
      writer.finish(result);
      file.commit();
      // On standard output the export stands alone.
      if (output != "-") std::cout << "wrote " << output << ": " << profile::format_count(writer.events()) << " events, "
                << profile::format_count(file.bytes_written()) << " bytes\n";
      if (writer.events() > kLargeChromeEvents) {
        std::cerr << "ombrel: note: " << output << " holds " << profile::format_count(writer.events())
                  << " events; browser viewers struggle beyond about a million. Narrow it with --thread, "
                     "--from/--to, --min-duration or --depth.\n";
      }
      return 0;
    }
    profile::ProfileBuilder builder(common.build, symbols.get());
    input->read(builder);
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
        profile::OutputFile part_file(part);
        profile::write_callgrind_profile(result, names, &thread, process, part_file);
        part_file.commit();
        written.push_back(part);
      }
    }
    file.commit();
    if (output == "-") return 0;
    std::cout << "wrote " << output << '\n';
    for (const auto& part : written) std::cout << "wrote " << part << '\n';
  } catch (const profile::Error& error) {
    throw Failure(error.what());
  }
  return 0;
}

}  // namespace

OMBREL_COMMAND("export", "write a trace's profile for a standard viewer",
               "TRACE --format chrome|folded|callgrind|svg|pprof -o FILE [--thread NAME|ID]... [--from T]\n"
               "         [--to T] [--min-duration T] [--depth N] [--function REGEX]... [--hide REGEX]...\n"
               "         [--compensate[=NS]] [--symbols DIR]... [--executable FILE]\n"
               "  FILE '-' is standard output. callgrind writes FILE for all threads and\n"
               "  <thread>.<name of FILE> for each thread beside it.\n"
               "  --function and --hide filter by function as in 'ombrel report'.\n"
               "  TRACE may be an archive from 'ombrel archive'; modules are found as 'ombrel report' finds them.",
               &run_export);

}  // namespace ombrel
