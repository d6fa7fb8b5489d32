// ombrel info TRACE: what a trace holds, without reading it as a profile:
// the header (program, modules, process, start, recording settings, probe
// costs) and each thread with its events and time span.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "output.h"
#include "common/hex.h"
#include "trace/reader.h"
#include "trace_archive.h"
#include "trace_text.h"

namespace ombrel {
namespace {

struct InfoArguments {
  std::string trace;
};

void info_options(CLI::App& table, InfoArguments& arguments) {
  table.description(
      "Prints what the trace's header holds: the program and the modules loaded at start with their build "
      "ids and load biases, the process id, when recording started, the chunk size, how many chunks, "
      "events and lost events the trace holds, the counter's calibration and what each probe cost the "
      "program (measured at a normal end), and whether the threads' context switches were recorded, with "
      "how often and how long they were off the processor. Then one line per thread: its index, id and "
      "name, its events, lost events and times off the processor, and the time from its first event to its last. Reads every event, so that a "
      "damaged trace is said here, but builds no profile. TRACE may be an archive from 'ombrel archive'. A "
      "trace cut short while it was recorded is described up to the cut, said incomplete, and fails the "
      "command.");
  options::positional(table, "TRACE", arguments.trace, "the trace to describe");
}

// The two tick fields mean something only when `events` is not 0; run_info prints "-" for them
// otherwise. `preempted` is a part of `switches`, not an addition to it.
struct ThreadFacts {
  std::uint64_t events = 0;
  std::uint64_t first_ticks = 0, last_ticks = 0;
  std::uint64_t switches = 0, preempted = 0, off_ns = 0;
};

// Decodes the whole thread although it keeps just the count and the outer ticks: the decoding is
// what brings damage to light as a TraceError. The times off the processor come from a separate
// list, walked afterwards.
ThreadFacts count_events(const trace::Trace& trace, const trace::ThreadInfo& thread) {
  ThreadFacts facts;
  auto stream = trace.events(thread);
  std::vector<trace::Event> batch(4096);
  while (const std::size_t n = stream.next(batch)) {
    // `events` is still 0 only for the first batch, so this has to stand before the addition
    // below.
    if (facts.events == 0) facts.first_ticks = batch[0].ticks;
    // Overwritten by each batch until the last one stands. The index is n - 1 and not the vector's
    // end, since a batch may be filled in part and the rest then holds older events.
    facts.last_ticks = batch[n - 1].ticks;
    facts.events += n;
  }
  for (const auto& off : trace.off_cpu(thread)) {
    ++facts.switches;
    facts.preempted += off.preempted ? 1 : 0;
    // Leaving at 1,000 ns and coming back at 1,500 ns adds 500 ns.
    facts.off_ns += off.in_ns - off.out_ns;
  }
  return facts;
}

// Seconds since the start of recording; when uncalibrated, counter ticks
// since the first calibration pair, as dump prints them.
std::string when(const trace::Trace& trace, std::uint64_t ticks) {
  char text[40];
  if (const auto seconds = trace.seconds_since_start(ticks)) {
    std::snprintf(text, sizeof text, "%.6f s", *seconds);
  } else {
    const auto& pairs = trace.calibration().pairs();
    // Without any pair the base is 0, so the counter's own value is shown. An event earlier than
    // the first pair comes out negative: 90 against 100 gives "-10 ticks".
    const std::uint64_t first = pairs.empty() ? 0 : pairs.front().ticks;
    std::snprintf(text, sizeof text, "%+lld ticks", static_cast<long long>(ticks - first));
  }
  return text;
}

// The time between a thread's first and last event; a single event gives 0. At 3 ticks per ns,
// 3,000 ticks become 1,000 ns, with any fraction of a nanosecond dropped by the cast.
std::string span(const trace::Trace& trace, const ThreadFacts& facts) {
  const auto& calibration = trace.calibration();
  const std::uint64_t ticks = facts.last_ticks - facts.first_ticks;
  // Tested before the division below, which needs a rate; without one the plain tick count is the
  // answer.
  if (!calibration.calibrated()) return profile::format_count(ticks) + " ticks";
  return profile::format_duration(static_cast<std::uint64_t>(static_cast<double>(ticks) / calibration.ticks_per_ns()));
}

// Right-aligns unless `left` is set: "tid" at width 9 gets six spaces before it. Text as wide as
// the column or wider comes back whole, so a large figure pushes its row to the right and loses no
// digits.
std::string pad(const std::string& text, std::size_t width, bool left = false) {
  if (text.size() >= width) return text;
  return left ? text + std::string(width - text.size(), ' ') : std::string(width - text.size(), ' ') + text;
}

// Reads everything first, builds the report in memory, prints it in one go and only then decides
// the result. A TraceError on the way leaves standard output empty.
int run_info(const InfoArguments& arguments) {
  std::ostringstream out;
  // `lost` and `cut_short` live outside the try block because the exit status is worked out after
  // it.
  std::uint64_t lost = 0;
  std::string cut_short;
  try {
    // An archive is unpacked first; a file that is not one is read as a trace.
    const profile::TraceFile file(arguments.trace);
    const trace::Trace trace = trace::Trace::open(file.path());
    const auto& header = trace.header();
    // In the order of trace.threads(); the table at the end pairs the two by index.
    std::vector<ThreadFacts> facts;
    std::uint64_t events = 0, chunks = 0, switches = 0, preempted = 0, off_ns = 0;
    // The totals stand above the thread table in the report, so all threads are gone through
    // before the first line is written.
    for (const auto& thread : trace.threads()) {
      facts.push_back(count_events(trace, thread));
      events += facts.back().events;
      lost += thread.lost_events;
      // Counts the chunks that threads hold events in, apart from the header's own figures on who
      // made chunks, printed beside it.
      chunks += thread.chunk_offsets.size();
      switches += facts.back().switches;
      preempted += facts.back().preempted;
      off_ns += facts.back().off_ns;
    }

    out << "trace:       " << printable(arguments.trace) << '\n';
    out << "format:      " << header.version << ", " << header.pointer_size * 8 << "-bit\n";
    out << "program:     " << (header.executable.path.empty() ? "(unnamed)" : printable(header.executable.path))
        << "\n             build id " << build_id_text(header.executable.build_id) << ", load bias "
        << hex(header.executable.load_bias) << '\n';
    out << "modules:     " << header.modules.size() << '\n';
    for (const auto& module : header.modules) {
      out << "  " << (module.path.empty() ? "(unnamed)" : printable(module.path)) << "\n    build id "
          << build_id_text(module.build_id) << ", load bias " << hex(module.load_bias) << '\n';
    }
    out << "imports:     " << header.imports.size() << " slots\n";
    out << "pid:         " << header.pid << '\n';
    // Present only in the trace of a forked child. The line also explains why that thread can
    // leave functions it never seems to enter.
    if (header.fork) {
      out << "parent pid:  " << header.fork->parent_pid << " (a child of fork: thread " << header.fork->forked_tid
          << " began inside the functions it had entered before)\n";
    }
    out << "started:     " << realtime_text(header.start_realtime_ns) << '\n';
    // From format 4 on the size is an upper bound for a chunk; before that it is the size of each.
    out << "chunk size:  " << profile::format_count(header.chunk_size)
        << (header.version >= 4 ? " bytes at most\n" : " bytes\n");
    out << "chunks:      " << profile::format_count(chunks) << " used by threads";
    // Optional in the header. The first chunks are included in thread_chunks, so the two must not
    // be added up.
    if (header.supply) {
      out << "; " << profile::format_count(header.supply->helper_chunks) << " made ahead by "
          << header.supply->helpers << (header.supply->helpers == 1 ? " helper, " : " helpers, ")
          << profile::format_count(header.supply->thread_chunks) << " by threads themselves ("
          << profile::format_count(header.supply->thread_first_chunks) << " of them a thread's first)";
    }
    out << '\n';
    out << "events:      " << profile::format_count(events) << '\n';
    out << "lost events: " << profile::format_count(lost)
        << (lost ? " (the runtime gave them up; figures around them are incomplete)" : "") << '\n';
    if (const auto filter = trace::filter_note(trace); !filter.empty()) out << printable(filter) << '\n';
    if (const auto stop = trace::recording_stop_note(trace); !stop.empty()) {
      out << "note: " << printable(stop) << '\n';
    }
    // Only noted here: the report still describes the trace up to the cut, and the failure follows
    // once it is printed.
    cut_short = trace::cut_short_note(trace);
    out << "complete:    "
        << (cut_short.empty() ? "yes" : "no, the trace is incomplete: " + printable(cut_short)) << '\n';
    const auto& calibration = trace.calibration();
    if (calibration.calibrated()) {
      char rate[64];
      std::snprintf(rate, sizeof rate, "%.6f", calibration.ticks_per_ns());
      out << "timing:      " << rate << " counter ticks per ns, from " << calibration.pairs().size()
          << " calibration pairs\n";
    } else {
      out << "timing:      uncalibrated (" << calibration.pairs().size()
          << " calibration pair(s)); times are counter ticks\n";
    }
    out << "switches:    " << trace::switches_note(header.switches);
    // The sums are shown only if switches were recorded; otherwise their zeros would read as
    // threads that never left the processor.
    if (header.switches && header.switches->state == trace_format::kSwitchesRecorded) {
      out << "; " << profile::format_count(switches) << " times off the processor ("
          << profile::format_count(preempted) << " preempted), " << profile::format_duration(off_ns) << " in all";
    }
    out << '\n';
    if (header.probe_costs.empty()) {
      out << "probe costs: not measured (the run did not end normally)\n";
    } else {
      out << "probe costs:";
      for (const auto k : probes::kAllKinds) {
        // A kind without a measured cost keeps its place in the list with "-", so that it is seen
        // to be missing.
        const auto cost = trace.probe_cost_ns(k);
        char text[48];
        if (cost) {
          // event_word gives a string_view, which need not end in a null byte, while %s needs one;
          // the temporary string lives until the call returns.
          std::snprintf(text, sizeof text, " %s %.1f ns", std::string(probes::event_word(k)).c_str(), *cost);
        } else {
          std::snprintf(text, sizeof text, " %s -", std::string(probes::event_word(k)).c_str());
        }
        // The kind with the highest index ends the line, so kAllKinds has to run in index order.
        // With four kinds, indexes 0 to 2 would get a comma and 3 the newline.
        out << text << (probes::index(k) + 1 < probes::kKindCount ? "," : "\n");
      }
      if (trace.overhead_ns_per_event()) {
        out << "             ('report --compensate' subtracts each event's own kind's)\n";
      }
    }

    out << "\nthreads:     " << trace.threads().size() << '\n';
    // These widths must match those of the rows below. They add up to 78, and the name comes last,
    // unpadded, since its length is open.
    out << pad("index", 7) << pad("tid", 9) << pad("events", 14) << pad("lost", 8) << pad("switches", 10)
        << pad("first", 16)
        << pad("span", 14) << "  name\n";
    for (std::size_t i = 0; i < trace.threads().size(); ++i) {
      const auto& thread = trace.threads()[i];
      const auto& f = facts[i];
      out << pad(std::to_string(thread.index), 7) << pad(std::to_string(thread.tid), 9)
          << pad(profile::format_count(f.events), 14) << pad(profile::format_count(thread.lost_events), 8)
          << pad(profile::format_count(f.switches), 10)
          << pad(f.events ? when(trace, f.first_ticks) : "-", 16) << pad(f.events ? span(trace, f) : "-", 14) << "  "
          << printable(thread.name) << '\n';
    }
  } catch (const trace::TraceError& error) {
    // The report gathered so far is dropped with this throw, and the message names the trace as
    // the user gave it, not an unpacked copy.
    throw Failure("cannot read trace '" + arguments.trace + "': " + error.what(), kInputDamaged);
  }
  // Nothing is printed unless every event there is could be read.
  profile::write_standard_output(out.str());
  // Comes before the lost events are looked at, so a trace that is both cut and lossy fails as
  // damaged and does not return kIncomplete.
  if (!cut_short.empty()) throw Failure("cannot read trace '" + arguments.trace + "': " + cut_short, kInputDamaged);
  return lost ? kIncomplete : kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("info", "what a trace holds: header, recording settings, threads", info_options,
                            run_info);

}  // namespace ombrel
