#include "trace_input.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "trace_archive.h"
#include "output.h"
#include "parallel_read.h"
#include "image.h"
#include "trace/module_files.h"
#include "trace/reader.h"

namespace ombrel::profile {

namespace {

// The main thread's id is the process's on Linux. Where no thread's is (a
// Windows process, whose ids are apart), the first thread to record is the
// main one: it runs the static initializers.
bool is_main_thread(const trace::Trace& trace, const trace::ThreadInfo& thread) {
  const uint32_t pid = trace.header().pid;
  const auto& threads = trace.threads();
  const bool some_is_pid = std::any_of(threads.begin(), threads.end(), [&](const auto& t) { return t.tid == pid; });
  return some_is_pid ? thread.tid == pid : thread.index == 0;
}

// The name the program gave the thread: one it ended with that is not the
// program's own (every thread starts with its creator's, the main thread's
// the program's).
std::string given_name(const trace::Trace& trace, const trace::ThreadInfo& thread) {
  std::string program;
  for (const auto& t : trace.threads()) {
    if (is_main_thread(trace, t)) program = t.first_name;
  }
  if (thread.name.empty() || thread.name == program) return {};
  return thread.name;
}

}  // namespace


namespace {

// The reader's kinds and the profile's are numbered from the same table of
// probe kinds: an event's kind converts with a cast.

class RecordedTrace : public TraceInput {
 public:
  explicit RecordedTrace(const std::string& path) : file_(path), trace_(open_trace(file_)) {
    const auto& header = trace_.header();
    summary_.path = path;
    summary_.folder = file_.folder();
    summary_.file = file_.path();
    summary_.program = header.executable.path;
    summary_.pid = header.pid;
    const auto& calibration = trace_.calibration();
    summary_.calibrated = calibration.calibrated();
    if (summary_.calibrated) {
      scale_.calibrated = true;
      scale_.first_ticks = calibration.pairs().front().ticks;
      scale_.first_ns = static_cast<double>(calibration.pairs().front().monotonic_ns);
      scale_.ns_per_tick = 1.0 / calibration.ticks_per_ns();
      summary_.origin_ns = header.start_monotonic_ns;
    }
    auto add_module = [&](const trace::Module& m) {
      summary_.modules.push_back(ModuleInfo{m.path, 0, 0, m.load_bias, m.build_id});
    };
    add_module(header.executable);
    for (const auto& m : header.modules) add_module(m);
    for (const auto& slot : header.imports) summary_.imports.push_back(ImportSlot{slot.value, slot.name});
    for (const auto& thread : trace_.threads()) summary_.lost_events += thread.lost_events;
    summary_.recording_stop = trace::recording_stop_note(trace_);
    summary_.cut_short = trace::cut_short_note(trace_);
    summary_.filter = trace::filter_note(trace_);
    if (header.filter && header.filter->min_time_ns != 0) summary_.min_time_ns = header.filter->min_time_ns;
    if (header.dropped) {
      for (const auto& function : header.dropped->functions) summary_.dropped.emplace_back(function.function, function.calls);
      summary_.dropped_other = header.dropped->other_calls;
    }
    for (const auto& interval : header.control.stopped()) {
      // One never started again cuts nothing: no event comes after it.
      if (interval.start != ~uint64_t{0}) scale_.cuts.push_back({interval.stop, interval.start});
    }
    for (const auto& entry : header.control.entries) {
      if (entry.what == trace::ControlWhat::Mark) summary_.marks.push_back({scale_.to_ns(entry.ticks), entry.tid, entry.text});
    }
    // All seven kinds or none: the runtime measures them together.
    if (trace_.overhead_ns_per_event()) {
      EventCosts costs{};
      for (const auto kind : ombrel::probes::kAllKinds) {
        costs[probes::index(kind)] = *trace_.probe_cost_ns(kind);
      }
      summary_.event_cost_ns = costs;
    }
  }

  void read(ProfileBuilder& builder, unsigned jobs) override {
    if (summary_.calibrated) builder.set_origin(summary_.origin_ns);
    Progress progress("ombrel: reading " + summary_.path);
    uint64_t events = 0;
    std::vector<ThreadInfo> infos;
    try {
      for (const auto& thread : trace_.threads()) {
        infos.push_back(ThreadInfo{thread.tid, is_main_thread(trace_, thread), given_name(trace_, thread),
                                   thread.starts_inside, off_cpu_timeline(thread)});
      }
      if (jobs != 1 && !summary_.calibrated) set_origin_from_first_event(builder);
      if (jobs == 0) jobs = builder.can_build_in_parts() ? default_jobs() : 1;
      if (jobs > 1 && builder.can_build_in_parts()) {
        build_events(trace_, scale_, jobs, infos, builder, [&](uint64_t more) {
          events += more;
          progress.update(events, -1);
        });
        return;
      }
      read_events(trace_, scale_, jobs, [&](size_t thread, std::span<const Event> batch) {
        builder.add(infos[thread], batch);
        events += batch.size();
        progress.update(events, -1);
      });
    } catch (const trace::TraceError& error) {
      fail("cannot read trace", summary_.path, error.what(), kInputDamaged);
    }
  }

 private:
  // What adding the events would take as the origin: the first event's time
  // (a corrupt first record leaves it to the reading to report).
  void set_origin_from_first_event(ProfileBuilder& builder) const {
    try {
      for (const auto& thread : trace_.threads()) {
        auto stream = trace_.events(thread);
        trace::Event event;
        // Threads without events are passed over. The origin comes from the first thread in table
        // order that has one, not from the smallest tick of all threads.
        if (stream.next(event)) {
          builder.set_origin(scale_.to_ns(event.ticks));
          return;
        }
      }
    } catch (const trace::TraceError&) {
    }
  }

  // The thread's times off the processor, on the events' clock: the spans
  // are stamped with CLOCK_MONOTONIC, which the calibrated counter maps to.
  // None where the trace holds no switches or is uncalibrated.
  SharedTimeline off_cpu_timeline(const trace::ThreadInfo& thread) const {
    const auto& switches = trace_.header().switches;
    if (!summary_.calibrated || !switches || switches->state != trace_format::kSwitchesRecorded) return nullptr;
    std::vector<OffSpan> spans;
    for (const auto& off : trace_.off_cpu(thread)) spans.push_back({off.out_ns, off.in_ns, off.preempted});
    return std::make_shared<const OffCpuTimeline>(std::move(spans));
  }

  static trace::Trace open_trace(const TraceFile& file) {
    try {
      return trace::Trace::open(file.path());
    } catch (const trace::TraceError& error) {
      fail("cannot read trace", file.argument(), error.what(), kInputDamaged);
    } catch (const std::exception& error) {
      fail("cannot read trace", file.argument(), error.what(), kInputDamaged);
    }
  }

  TraceFile file_;  // before trace_: an archive's trace lives as long as it does
  trace::Trace trace_;
  TickScale scale_;
};

}  // namespace

std::unique_ptr<TraceInput> TraceInput::open(const std::string& path) { return std::make_unique<RecordedTrace>(path); }

void fail_if_cut_short(std::initializer_list<const TraceSummary*> summaries) {
  for (const TraceSummary* summary : summaries) {
    if (!summary->cut_short.empty()) fail("cannot read trace", summary->path, summary->cut_short, kInputDamaged);
  }
}

std::vector<ModuleInfo> locate_modules(const TraceSummary& summary, const ModuleOptions& options,
                                       std::ostream* warnings) {
  const trace::ModuleSearch search{summary.folder, options.symbol_folders};
  std::vector<ModuleInfo> modules = summary.modules;
  for (size_t i = 0; i < modules.size(); ++i) {
    ModuleInfo& module = modules[i];
    const trace::Module recorded{module.path, module.bias, module.build_id};
    if (i == 0 && !options.executable.empty()) {
      const auto id = image::read_build_id(options.executable);
      if (!id) fail("executable", options.executable, "not a readable ELF file", kInputDamaged);
      if (*id != module.build_id) {
        fail("executable", options.executable,
             "its build id '" + (id->empty() ? std::string("none") : *id) + "' is not the trace's '" +
                 (module.build_id.empty() ? std::string("none") : module.build_id) + "'",
             kInputDamaged);
      }
      module.file = options.executable;
      continue;
    }
    const trace::ModuleFile file = trace::locate_module(recorded, search);
    module.file = file.path;
    if (warnings) *warnings << trace::missing_module_warning(recorded, file);
  }
  return modules;
}

std::unique_ptr<ModuleSymbolizer> symbolizer_for(const TraceSummary& summary, const ModuleOptions& options,
                                                 std::ostream* warnings) {
  return std::make_unique<ModuleSymbolizer>(locate_modules(summary, options, warnings), summary.imports);
}

void read_with_symbols(TraceInput& input, ProfileBuilder& builder, const ModuleSymbolizer& symbols, unsigned jobs) {
  // The result needs a name to live until the read returns; an unnamed temporary would be
  // destroyed before reading began.
  const auto preload = preload_symbols(symbols, jobs);
  input.read(builder, jobs);
}

}  // namespace ombrel::profile
