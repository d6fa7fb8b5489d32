// ombrel check: checks the probe sequences of a recorded trace, thread by
// thread, against the executable that recorded it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "image.h"
#include "instrumented_modules.h"
#include "output.h"
#include "placement_rules.h"
#include "sequence_check.h"
#include "trace/module_files.h"
#include "trace/reader.h"
#include "output.h"
#include "trace_archive.h"

namespace ombrel {
namespace {

// Replays each thread's events through its own ThreadSequenceCheck and turns the findings into a
// report and an exit status. run_check settles its inputs in a fixed order, first the trace, then
// the executable, then the comparison of their build ids, because the rules are built from the
// executable's functions. One SequenceChecker and one address memory serve the whole run. Events
// carry run-time addresses, so link_time maps them before a check sees them. Thread lines are
// printed as each thread ends, while violations are gathered and printed last.
struct CheckArguments {
  std::string trace;
  std::string executable;
  std::vector<std::string> symbol_folders;
};

void check_options(CLI::App& table, CheckArguments& arguments) {
  table.description(
      "Reads the trace (or an archive from 'ombrel archive') and its executable: --executable FILE, or the "
      "file with the trace's build id at the recorded path, beside the trace, in each --symbols DIR or "
      "DIR/.build-id/. Refuses a build id that differs, and checks each thread's sequence: activations nest, "
      "exits close the innermost activation, brackets close where they opened, tail jumps end their "
      "activation, back-stops follow calls of functions with a tail jump, handler blocks name an open "
      "function. Frames an exception or a longjmp left through outside code are counted, not violations; a "
      "signal handler's activation may come between any two events. A thread whose events the runtime gave "
      "up cannot be checked whole: it is listed under 'incomplete', and without violations the exit status "
      "is 4. A trace cut short while it was recorded is checked up to the cut, said incomplete, and fails "
      "with status 3.");
  options::positional(table, "TRACE", arguments.trace, "the trace (or archive) to check");
  options::text(table, "--executable", arguments.executable, "FILE",
                "check against FILE instead of looking for the executable; its build id must be the trace's");
  options::folders(table, "--symbols", arguments.symbol_folders, "DIR",
                   "also look for the executable in DIR and DIR/.build-id/, by build id");
}

int run_check(const CheckArguments& arguments) {
  const std::string& trace_path = arguments.trace;
  std::string executable_path = arguments.executable;
  trace::ModuleSearch search;
  search.folders = arguments.symbol_folders;

  std::optional<profile::TraceFile> file;
  std::optional<trace::Trace> recorded;
  try {
    file.emplace(trace_path);
    recorded.emplace(trace::Trace::open(file->path()));
  } catch (const trace::TraceError& error) {
    throw Failure("cannot read trace '" + trace_path + "': " + error.what(), kInputDamaged);
  }
  const auto& header = recorded->header();
  if (executable_path.empty()) {
    search.trace_folder = file->folder();
    const trace::ModuleFile found = trace::locate_module(header.executable, search);
    if (!found.found()) {
      throw Failure("executable '" + header.executable.path + "': " + found.problem +
                    "; give it with --executable FILE or its folder with --symbols DIR",
                    kInputDamaged);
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
    throw Failure(error.what(), kInputDamaged);
  }
  if (executable->build_id() != header.executable.build_id) {
    throw Failure("executable '" + executable_path + "': its build id '" + executable->build_id() +
                  "' is not the trace's '" + header.executable.build_id + "'",
                  kInputDamaged);
  }

  // Instrumented shared libraries loaded at start are checked against their
  // own images, at their run-time addresses.
  search.trace_folder = file->folder();
  const auto modules = instrumented_modules(header.modules, search);
  for (const auto& module : modules)
    facts.functions.insert(facts.functions.end(), module.functions.begin(), module.functions.end());
  std::sort(facts.functions.begin(), facts.functions.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });

  // Destinations outside the image are named by the import slots the loader
  // filled: how the check knows a throw, a longjmp or a setjmp.
  const image::SequenceChecker checker(facts.functions, [&](std::uint64_t destination) {
    const auto* slot = recorded->import_at(destination);
    return slot ? slot->name : std::string();
  });
  const std::uint64_t bias = header.executable.load_bias;
  // Run-time addresses inside the image become link-time ones; the others
  // (imported functions) stay as they are. Remembered per address: a trace
  // names a few thousand addresses millions of times.
  struct Remembered {
    std::uint64_t address = ~std::uint64_t{0}, link_time = 0;
  };
  constexpr std::size_t kRecent = 4096;  // a power of two
  std::vector<Remembered> recent(kRecent);
  std::unordered_map<std::uint64_t, std::uint64_t> link_times;
  const auto link_time = [&](std::uint64_t address) {
    Remembered& slot = recent[(address >> 3 ^ address >> 15) & (kRecent - 1)];
    if (slot.address == address) return slot.link_time;
    const auto [it, added] = link_times.try_emplace(address, address);
    if (added) {
      const std::uint64_t moved = address - bias;
      if (executable->section_at(moved) != nullptr) it->second = moved;
    }
    slot = {address, it->second};
    return it->second;
  };

  // What the recording left out on purpose: the checks that need every call
  // are not made past a filter, and each thread's check starts afresh after
  // each stop.
  image::LeftOut left_out;
  if (header.filter) left_out.calls = header.filter->leaves_out_callees() || header.filter->min_time_ns != 0;
  const auto stopped = header.control.stopped();

  std::cout << "trace: " << printable(trace_path) << " (pid " << header.pid << ")\nexecutable: "
            << printable(executable_shown) << " (build id "
            << (header.executable.build_id.empty() ? "none" : printable(header.executable.build_id))
            << ", matches)\n";
  for (const auto& module : modules)
    std::cout << "module: " << printable(module.path) << " (build id " << printable(module.build_id) << ", "
              << module.functions.size() << " instrumented functions)\n";
  if (const auto note = trace::filter_note(*recorded); !note.empty()) std::cout << printable(note) << '\n';
  if (left_out.calls) {
    std::cout << "not checked past the filter: tail jumps' and calls' destinations entered, back-stops, handler "
                 "blocks' call outs\n";
  }
  std::cout << "\nthreads:\n";
  std::size_t violations = 0, listed = 0;
  std::uint64_t lost = 0;
  std::string incomplete;  // the threads whose events the runtime gave up: not violations, but not checked whole
  constexpr std::size_t kListed = 1000;  // violations listed in all; the rest are counted
  std::string listing;
  for (const auto& thread : recorded->threads()) {
    // One event at a time: memory follows the stack, not the trace.
    image::ThreadSequenceCheck check(checker, listed < kListed ? kListed - listed : 0, left_out);
    if (thread.starts_inside) check.begin_inside();
    std::size_t next_stop = 0;
    bool any_event = false;
    std::uint64_t previous_ticks = 0;
    std::optional<profile::Progress> progress(std::in_place, "ombrel: checking " + printable(thread.name));
    std::uint64_t read = 0;
    try {
      auto stream = recorded->events(thread);
      trace::Event event;
      while (stream.next(event)) {
        // The first event after a stopped interval, or a thread's first
        // after one: what the stop hid of its stack is unknown.
        bool crossed = false;
        while (next_stop < stopped.size() && event.ticks >= stopped[next_stop].start) {
          crossed = crossed || !any_event || previous_ticks < stopped[next_stop].start;
          ++next_stop;
        }
        if (crossed) check.resume();
        any_event = true;
        previous_ticks = event.ticks;
        check.add({event.kind, link_time(event.function),
                   link_time(event.destination), event.nested, event.async_entry, event.live_activations});
        if (++read % 65536 == 0) progress->update(read, -1);
      }
    } catch (const trace::TraceError& error) {
      throw Failure("cannot read trace '" + trace_path + "': " + error.what(), kInputDamaged);
    }
    const auto result = check.finish();
    progress.reset();  // its line is cleared before the thread's own
    const std::string who = "thread #" + std::to_string(thread.index) + " (tid " + std::to_string(thread.tid) + ")";
    std::cout << "  " << who << ' ' << printable(thread.name) << ": " << result.events << " events"
              << (thread.cut_short ? " up to the cut" : "") << ", " << result.open_at_end << " open at the end";
    if (result.left_by_exception) std::cout << ", " << result.left_by_exception << " left by exception";
    if (result.left_by_longjmp) std::cout << ", " << result.left_by_longjmp << " left by longjmp";
    if (check.open_across_stops()) std::cout << ", " << check.open_across_stops() << " open across a stop";
    std::cout << '\n';
    if (thread.lost_events != 0) {
      lost += thread.lost_events;
      incomplete += "  " + who + ": events-lost: the runtime gave up " + std::to_string(thread.lost_events) +
                    " events, so the sequence cannot be checked whole\n";
    }
    violations += result.violation_count;
    for (const auto& v : result.violations) {
      ++listed;
      listing += "  " + who + " event " + std::to_string(v.event) + ": " + v.rule + ": " + printable(v.detail) + '\n';
    }
  }
  if (violations > listed) {
    listing += "  ... and " + std::to_string(violations - listed) + " more not listed\n";
  }
  if (const auto stop = trace::recording_stop_note(*recorded); !stop.empty()) std::cout << "note: " << printable(stop) << '\n';
  const std::string cut_short = trace::cut_short_note(*recorded);
  if (!cut_short.empty()) std::cout << "note: the trace is incomplete: " << printable(cut_short) << '\n';
  std::cout << "\nviolations: " << violations << '\n' << listing;
  if (lost) std::cout << "\nincomplete: " << lost << " events lost\n" << incomplete;
  // The sequences before the cut are checked and listed; the trace is still damaged.
  if (!cut_short.empty()) throw Failure("cannot read trace '" + trace_path + "': " + cut_short, kInputDamaged);
  if (violations) return kFindings;
  return lost ? kIncomplete : kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("check", "check the probe sequences of a trace against its executable", check_options,
                            run_check);

}  // namespace ombrel
