// ombrel archive TRACE -o FILE: the trace and the files of the modules its
// header names, found by build id, in one file that every reading command
// takes in place of the trace, on any machine.
#include <filesystem>
#include <iostream>
#include <set>

#include "command.h"
#include "command_options.h"
#include "output.h"
#include "trace_archive.h"
#include "trace_input.h"

namespace ombrel {
namespace {

int run_archive(std::span<const std::string> arguments) {
  std::string trace_path, output;
  profile::ModuleOptions modules;
  try {
    for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string& a = arguments[i];
      auto value = [&]() -> const std::string& {
        if (i + 1 >= arguments.size()) throw UsageError("option '" + a + "': needs a value");
        return arguments[++i];
      };
      if (a == "-o" || a == "--output") {
        output = value();
      } else if (a == "--symbols") {
        const std::string& folder = value();
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) throw UsageError("--symbols '" + folder + "': not a folder");
        modules.symbol_folders.push_back(folder);
      } else if (a == "--executable") {
        modules.executable = value();
      } else if (!a.empty() && a[0] == '-') {
        throw UsageError("unknown option '" + a + "': see 'ombrel archive --help'");
      } else if (trace_path.empty()) {
        trace_path = a;
      } else {
        throw UsageError("unexpected argument '" + a + "': one trace at a time");
      }
    }
  } catch (const profile::Error& error) {
    throw UsageError(error.what());
  }
  if (trace_path.empty()) throw UsageError("missing argument 'TRACE': name the trace to archive");
  if (output.empty()) throw UsageError("missing option '-o': name the archive to write");
  try {
    const auto input = profile::TraceInput::open(trace_path);
    const auto& summary = input->summary();
    std::string name = std::filesystem::path(summary.file).filename().string();
    if (name.empty() || name[0] == '.') name = "program.trace";
    std::vector<profile::ArchiveMember> members = {{name, summary.file}};
    std::set<std::string> ids;
    size_t archived = 0;
    for (const auto& module : profile::locate_modules(summary, modules, &std::cerr)) {
      if (module.file.empty()) continue;
      if (module.build_id.size() < 4) {
        std::cerr << "ombrel: warning: module '" << module.path
                  << "': no build id recorded, so no reader could tell its file; not archived\n";
        continue;
      }
      ++archived;
      if (ids.insert(module.build_id).second) {
        members.push_back({profile::archive_member_name(module.build_id), module.file});
      }
    }
    const uint64_t bytes = profile::write_archive(output, members);
    std::cout << "wrote " << output << ": the trace and " << archived << " of " << summary.modules.size()
              << " modules, " << profile::format_count(bytes) << " bytes\n";
  } catch (const profile::Error& error) {
    throw Failure(error.what());
  }
  return 0;
}

}  // namespace

OMBREL_COMMAND("archive", "bundle a trace with its modules' files, to read it on another machine",
               "TRACE -o FILE [--symbols DIR]... [--executable FILE]\n"
               "  Writes FILE (a tar file, atomically): the trace, and each module its header names\n"
               "  under .build-id/xx/rest, found by build id as 'ombrel report' finds it. Modules\n"
               "  that are not found are said on standard error and left out. report, export,\n"
               "  check and dump take FILE in place of the trace and name addresses from it alone.",
               &run_archive);

}  // namespace ombrel
