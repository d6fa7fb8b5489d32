// ombrel check: checks the probe sequences of a recorded trace, thread by
// thread, against the executable that recorded it.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>

#include "command.h"
#include "image.h"
#include "placement_rules.h"
#include "sequence_check.h"
#include "trace/module_files.h"
#include "trace/reader.h"
#include "output.h"
#include "trace_archive.h"

namespace ombrel {
namespace {

int run_check(std::span<const std::string> arguments) {
  std::string trace_path, executable_path;
  trace::ModuleSearch search;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--executable") {
      if (i + 1 >= arguments.size()) throw UsageError("option '--executable': needs a path");
      executable_path = arguments[++i];
    } else if (argument == "--symbols") {
      if (i + 1 >= arguments.size()) throw UsageError("option '--symbols': needs a folder");
      search.folders.push_back(arguments[++i]);
      std::error_code error;
      if (!std::filesystem::is_directory(search.folders.back(), error)) {
        throw UsageError("--symbols '" + search.folders.back() + "': not a folder");
      }
    } else if (!argument.empty() && argument[0] == '-') {
      throw UsageError("unknown option '" + argument + "': see 'ombrel check --help'");
    } else if (trace_path.empty()) {
      trace_path = argument;
    } else {
      throw UsageError("unexpected argument '" + argument + "': check reads one trace");
    }
  }
  if (trace_path.empty()) throw UsageError("missing trace: name the trace file to check");

  std::optional<profile::TraceFile> file;
  std::optional<trace::Trace> recorded;
  try {
    file.emplace(trace_path);
    recorded.emplace(trace::Trace::open(file->path()));
  } catch (const trace::TraceError& error) {
    throw Failure("cannot read trace '" + trace_path + "': " + error.what());
  } catch (const profile::Error& error) {
    throw Failure(error.what());
  }
  const auto& header = recorded->header();
  if (executable_path.empty()) {
    search.trace_folder = file->folder();
    const trace::ModuleFile found = trace::locate_module(header.executable, search);
    if (!found.found()) {
      throw Failure("executable '" + header.executable.path + "': " + found.problem +
                    "; give it with --executable FILE or its folder with --symbols DIR");
    }
    executable_path = found.path;
  }
  // Inside an unpacked archive, the temporary folder means nothing to a reader.
  std::string executable_shown = executable_path;
  if (file->from_archive() && executable_path.rfind(file->folder() + "/", 0) == 0) {
    executable_shown = "the archive's " + executable_path.substr(file->folder().size() + 1);
  }

  image::VerifyReport facts;
  std::unique_ptr<image::Image> executable;
  try {
    executable = image::open_image(executable_path);
    facts = image::verify_placement(*executable);
  } catch (const image::ImageError& error) {
    throw Failure(error.what());
  }
  if (executable->build_id() != header.executable.build_id) {
    throw Failure("executable '" + executable_path + "': its build id '" + executable->build_id() +
                  "' is not the trace's '" + header.executable.build_id + "'");
  }

  const image::SequenceChecker checker(facts.functions);
  const std::uint64_t bias = header.executable.load_bias;
  // Run-time addresses inside the image become link-time ones; the others
  // (imported functions) stay as they are.
  const auto link_time = [&](std::uint64_t address) {
    const std::uint64_t moved = address - bias;
    const auto* section = executable->section_at(moved);
    return section != nullptr ? moved : address;
  };

  std::cout << "trace: " << trace_path << " (pid " << header.pid << ")\nexecutable: " << executable_shown
            << " (build id " << (header.executable.build_id.empty() ? "none" : header.executable.build_id)
            << ", matches)\n\nthreads:\n";
  std::size_t violations = 0;
  std::string listing;
  for (const auto& thread : recorded->threads()) {
    std::vector<image::SequenceEvent> events;
    try {
      auto stream = recorded->events(thread);
      trace::Event event;
      while (stream.next(event)) {
        if (event.nested) continue;  // a signal handler's own, balanced sequence
        events.push_back({static_cast<image::ProbeKind>(event.kind), link_time(event.function),
                          link_time(event.destination)});
      }
    } catch (const trace::TraceError& error) {
      throw Failure("cannot read trace '" + trace_path + "': " + error.what());
    }
    const auto result = checker.check(events);
    const std::string who = "thread #" + std::to_string(thread.index) + " (tid " + std::to_string(thread.tid) + ")";
    std::cout << "  " << who << ' ' << thread.name << ": " << events.size() << " events, "
              << result.open_at_end << " open at the end\n";
    if (thread.lost_events != 0) {
      ++violations;
      listing += "  " + who + ": events-lost: the runtime gave up " + std::to_string(thread.lost_events) +
                 " events, so the sequence cannot be checked whole\n";
    }
    for (const auto& v : result.violations) {
      ++violations;
      listing += "  " + who + " event " + std::to_string(v.event) + ": " + v.rule + ": " + v.detail + '\n';
    }
  }
  std::cout << "\nviolations: " << violations << '\n' << listing;
  return violations == 0 ? 0 : 1;
}

}  // namespace

OMBREL_COMMAND("check", "check the probe sequences of a trace against its executable",
               "TRACE [--executable PATH] [--symbols DIR]...\n"
               "  Reads the trace (or an archive from 'ombrel archive') and its executable:\n"
               "  PATH, or the file with the trace's build id at the recorded path, beside the\n"
               "  trace, in each DIR or DIR/.build-id/. Refuses a build id that differs,\n"
               "  and checks each thread's sequence: activations nest,\n"
               "  exits close the innermost activation, brackets close where they opened,\n"
               "  tail jumps end their activation, back-stops follow calls of functions with a\n"
               "  tail jump, handler blocks name an open function.\n"
               "  Exit status 0 when nothing is violated, 1 when something is, 2 on misuse.",
               &run_check);

}  // namespace ombrel
