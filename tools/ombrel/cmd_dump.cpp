// ombrel dump TRACE: every recorded event, thread by thread, in order.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "command.h"
#include "trace/module_files.h"
#include "trace/reader.h"
#include "output.h"
#include "trace_archive.h"
#include "trace/symbols.h"

namespace {

using namespace ombrel::trace;

std::string realtime(std::uint64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000u);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lluZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned long long>(ns % 1000000000u));
  return text;
}

// The executable's symbols: the file given, else the one found by build id
// (recorded path, the trace's folder, --symbols folders); otherwise
// addresses stay hex and standard error says why.
std::optional<SymbolTable> executable_symbols(const Trace& trace, const std::string& given,
                                              const ModuleSearch& search, bool from_archive, std::ostream& out) {
  const Module& executable = trace.header().executable;
  std::string path = given;
  if (path.empty()) {
    if (executable.path.empty() && executable.build_id.empty()) return std::nullopt;
    const ModuleFile file = locate_module(executable, search);
    if (!file.found()) {
      out << "symbols: none, cannot read '" << executable.path << "'\n";
      std::cerr << missing_module_warning(executable, file);
      return std::nullopt;
    }
    path = file.path;
    // Inside an unpacked archive, the temporary folder means nothing to a reader.
    const std::string& folder = search.trace_folder;
    if (from_archive && path.rfind(folder + "/", 0) == 0) {
      out << "symbols: the archive's " << path.substr(folder.size() + 1) << '\n';
    } else if (path != executable.path) {
      out << "symbols: " << path << '\n';
    }
  }
  try {
    return SymbolTable::load(path);
  } catch (const TraceError& error) {
    if (!given.empty()) throw ombrel::Failure("executable '" + given + "': " + error.what());
    out << "symbols: none, cannot read '" << path << "'\n";
    return std::nullopt;
  }
}

std::string time_column(const Trace& trace, std::uint64_t ticks, std::uint64_t first_ticks) {
  char text[40];
  if (const auto seconds = trace.seconds_since_start(ticks)) {
    std::snprintf(text, sizeof text, "%14.9f", *seconds);
  } else {
    std::snprintf(text, sizeof text, "%+14lld", static_cast<long long>(ticks - first_ticks));
  }
  return text;
}

int run_dump(std::span<const std::string> arguments) {
  std::string trace_path, executable;
  ModuleSearch search;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--executable") {
      if (i + 1 == arguments.size()) throw ombrel::UsageError("option '--executable': needs a path");
      executable = arguments[++i];
    } else if (arguments[i] == "--symbols") {
      if (i + 1 == arguments.size()) throw ombrel::UsageError("option '--symbols': needs a folder");
      search.folders.push_back(arguments[++i]);
      std::error_code error;
      if (!std::filesystem::is_directory(search.folders.back(), error)) {
        throw ombrel::UsageError("--symbols '" + search.folders.back() + "': not a folder");
      }
    } else if (!arguments[i].empty() && arguments[i][0] == '-') {
      throw ombrel::UsageError("option '" + arguments[i] + "': unknown");
    } else if (trace_path.empty()) {
      trace_path = arguments[i];
    } else {
      throw ombrel::UsageError("argument '" + arguments[i] + "': only one trace at a time");
    }
  }
  if (trace_path.empty()) throw ombrel::UsageError("argument 'TRACE': missing");

  std::string output;
  try {
    const ombrel::profile::TraceFile file(trace_path);
    search.trace_folder = file.folder();
    const Trace trace = Trace::open(file.path());
    const auto& header = trace.header();
    std::ostringstream out;
    out << "trace " << trace_path << ": format " << header.version << ", pid " << header.pid << ", "
        << header.pointer_size * 8 << "-bit, started " << realtime(header.start_realtime_ns) << '\n';
    out << "executable " << header.executable.path << ", load bias " << hex_address(header.executable.load_bias)
        << ", build id " << (header.executable.build_id.empty() ? "none" : header.executable.build_id) << '\n';
    for (const auto& module : header.modules) {
      out << "module " << (module.path.empty() ? "(unnamed)" : module.path) << ", load bias "
          << hex_address(module.load_bias) << ", build id " << (module.build_id.empty() ? "none" : module.build_id)
          << '\n';
    }
    out << "imports " << header.imports.size() << '\n';
    const auto& calibration = trace.calibration();
    if (calibration.calibrated()) {
      char rate[64];
      std::snprintf(rate, sizeof rate, "%.6f", calibration.ticks_per_ns());
      out << "timing: " << rate << " ticks/ns from " << calibration.pairs().size()
          << " calibration pairs; times are seconds since start\n";
    } else {
      out << "timing: uncalibrated (" << calibration.pairs().size()
          << " calibration pair(s)); times are counter ticks since the first pair\n";
    }
    const AddressNamer namer(trace, executable_symbols(trace, executable, search, file.from_archive(), out));
    const std::uint64_t first_ticks = calibration.pairs().empty() ? 0 : calibration.pairs().front().ticks;
    for (const auto& thread : trace.threads()) {
      std::ostringstream events;
      std::uint64_t count = 0;
      auto stream = trace.events(thread);
      Event event;
      while (stream.next(event)) {
        ++count;
        events << time_column(trace, event.ticks, first_ticks) << "  " << short_name(event.kind)
               << std::string(9 - short_name(event.kind).size(), ' ') << namer.name(event.function);
        if (has_destination(event.kind)) events << " -> " << namer.name(event.destination);
        if (event.nested) events << "  (nested)";
        events << '\n';
      }
      out << "\nthread " << thread.index << " (tid " << thread.tid << ", " << thread.name << "): " << count
          << " events";
      if (thread.lost_events != 0) out << ", " << thread.lost_events << " lost";
      out << '\n' << events.str();
    }
    output = out.str();
  } catch (const TraceError& error) {
    throw ombrel::Failure("trace '" + trace_path + "': " + error.what());
  } catch (const ombrel::profile::Error& error) {
    throw ombrel::Failure(error.what());
  }
  // Nothing is printed unless the whole trace could be read.
  std::cout << output;
  return 0;
}

}  // namespace

OMBREL_COMMAND("dump", "print a trace's events thread by thread",
               "TRACE [--executable PATH] [--symbols DIR]...\n"
               "  Prints the header, then each thread's events in order: time, kind, function\n"
               "  and, for start and tail, the destination. Names come from the executable's\n"
               "  symbols (PATH, or the file with the trace's build id: at the recorded path,\n"
               "  beside the trace, in each DIR or DIR/.build-id/) and its import slots.\n"
               "  TRACE may be an archive from 'ombrel archive'.",
               &run_dump);
