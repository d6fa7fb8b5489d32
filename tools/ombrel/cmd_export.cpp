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
    if (format == "chrome") {
      profile::AtomicFile file(output);
      profile::ChromeTraceWriter writer(file, names);
      profile::FilteringSliceObserver filtered(common.functions, names, writer);
      profile::SliceObserver* observer = common.functions.empty() ? static_cast<profile::SliceObserver*>(&writer)
                                                                   : &filtered;
      profile::ProfileBuilder builder(common.build, symbols.get(), observer);
      input->read(builder);
      const profile::Profile result = profile::finish_profile(builder, common, names);
      writer.finish(result);
      file.commit();
      std::cout << "wrote " << output << ": " << profile::format_count(writer.events()) << " events, "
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
               "  callgrind writes FILE for all threads and FILE-<thread> for each thread beside it.\n"
               "  --function and --hide filter by function as in 'ombrel report'.\n"
               "  TRACE may be an archive from 'ombrel archive'; modules are found as 'ombrel report' finds them.",
               &run_export);

}  // namespace ombrel
