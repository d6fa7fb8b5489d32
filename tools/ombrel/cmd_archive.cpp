// ombrel archive TRACE -o FILE: the trace and the files of the modules its
// header names, found by build id, in one file that every reading command
// takes in place of the trace, on any machine.
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "command.h"
#include "command_options.h"
#include "output.h"
#include "trace_archive.h"
#include "trace_input.h"

namespace ombrel {
namespace {

struct ArchiveArguments {
  std::string trace, output;
  profile::ModuleOptions modules;
};

void archive_options(CLI::App& table, ArchiveArguments& arguments) {
  table.description(
      "Writes FILE (a tar file, atomically): the trace, and each module its header names under "
      ".build-id/xx/rest, found by build id as 'ombrel report' finds it. Modules that are not found are said "
      "on standard error and left out. Every reading command takes FILE in place of the trace and "
      "name addresses from it alone.");
  options::positional(table, "TRACE", arguments.trace, "the trace to bundle");
  // CLI11 rejects a command line without this option, so run_archive has no default output name to
  // fall back on.
  options::text(table, "-o,--output", arguments.output, "FILE", "the archive to write")->required();
  profile::add_module_options(table, arguments.modules);
}

// Collects the member list first and writes it in one call at the end. Modules left out cost a
// warning, not the exit status: the result is kSuccess even when the trace alone was archived.
int run_archive(const ArchiveArguments& arguments) {
  const std::string& trace_path = arguments.trace;
  const std::string& output = arguments.output;
  const profile::ModuleOptions& modules = arguments.modules;
  const auto input = profile::TraceInput::open(trace_path);
  const auto& summary = input->summary();
  std::string name = std::filesystem::path(summary.file).filename().string();
  // An empty or dot-led name is replaced: "/tmp/run.trace" is stored as "run.trace", but
  // "/tmp/.trace" as "program.trace". This keeps the trace's name apart from the members under
  // .build-id/.
  if (name.empty() || name[0] == '.') name = "program.trace";
  std::vector<profile::ArchiveMember> members = {{name, summary.file}};
  std::set<std::string> ids;
  size_t archived = 0;
  std::ostringstream warnings;
  const auto located = profile::locate_modules(summary, modules, &warnings);
  std::cerr << warnings.str();  // each value in it already printable
  for (const auto& module : located) {
    if (module.file.empty()) continue;
    // The id is split into a two-character folder and the rest, so very short ones are turned
    // away: "ab1" is skipped, "ab12" passes.
    if (module.build_id.size() < 4) {
      std::cerr << "ombrel: warning: module '" << printable(module.path)
                << "': no build id recorded, so no reader could tell its file; not archived\n";
      continue;
    }
    // Counted before duplicates are dropped, so the total is of modules covered, not files stored.
    // With five modules, one not found and two sharing a build id, the message says 4 of 5 while
    // three module files are written.
    ++archived;
    // Equal build ids would give equal member names; the first file located is kept.
    if (ids.insert(module.build_id).second) {
      members.push_back({profile::archive_member_name(module.build_id), module.file});
    }
  }
  const uint64_t bytes = profile::write_archive(output, members);
  std::cout << "wrote " << printable(output) << ": the trace and " << archived << " of " << summary.modules.size()
            << " modules, " << profile::format_count(bytes) << " bytes\n";
  return kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("archive", "bundle a trace with its modules' files, to read it on another machine",
                            archive_options, run_archive);

}  // namespace ombrel
