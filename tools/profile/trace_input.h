// Reads a recorded trace into a ProfileBuilder: events converted from counter
// ticks to nanoseconds, threads identified, and the modules and import slots
// that name addresses.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_tree.h"
#include "event.h"
#include "symbols.h"

namespace ombrel::profile {

struct TraceSummary {
  std::string path;                  // as the user named it: a trace, or an archive holding one
  std::string folder;                // the trace's own folder (an archive's: where it was unpacked)
  std::string file;                  // the trace file read: `path`, or the copy unpacked from an archive
  std::string program;               // the executable's path
  uint64_t pid = 0;                  // the recorded process's id
  bool calibrated = true;            // false: times are counter ticks, not ns
  uint64_t origin_ns = 0;            // recording start
  uint64_t lost_events = 0;          // given up by the runtime
  std::string recording_stop;        // one line when the runtime stopped threads early
  std::string cut_short;             // trace::cut_short_note: empty unless the file was cut short
  std::string filter;                // trace::filter_note: what the recording left out, or empty
  struct Mark {
    uint64_t time_ns = 0;            // on the events' clock (stopped intervals left out)
    uint64_t tid = 0;                // the thread that set it
    std::string text;
  };
  std::vector<Mark> marks;           // ombrel_mark's, in time order
  // Calls shorter than the minimum time, taken back while recording: per
  // function (run-time address, calls), most first, and those not told apart.
  std::optional<uint64_t> min_time_ns;
  std::vector<std::pair<uint64_t, uint64_t>> dropped;
  uint64_t dropped_other = 0;
  std::optional<EventCosts> event_cost_ns;  // each kind's probe cost as the runtime measured it, if recorded
  std::vector<ModuleInfo> modules;   // the executable first; paths as recorded, files not yet looked for
  std::vector<ImportSlot> imports;
};

class TraceInput {
 public:
  // A trace, or an archive that `ombrel archive` wrote. Throws Error
  // "cannot read trace '<path>': <cause>" (or "cannot read archive ...").
  static std::unique_ptr<TraceInput> open(const std::string& path);
  virtual ~TraceInput() = default;
  const TraceSummary& summary() const { return summary_; }
  // Streams every thread's events into `builder`, in the trace's order
  // whatever `jobs` is, on `jobs` threads (the caller's included): built in
  // parts where the builder allows it, else decoded ahead of it. 0: every
  // hardware thread where the build is in parts, else one (decoding ahead
  // of one builder costs more than it saves). A progress line on a slow run.
  virtual void read(ProfileBuilder& builder, unsigned jobs) = 0;
  void read(ProfileBuilder& builder) { read(builder, 1); }

 protected:
  TraceSummary summary_;
};

// A trace cut short is read up to the cut, and then fails the command that
// read it: throws Error "cannot read trace '<path>': cut short at ...", for
// the first of `summaries` that was cut short.
void fail_if_cut_short(std::initializer_list<const TraceSummary*> summaries);

// Where the files of a trace's modules are looked for beyond their recorded
// paths and the trace's folder (--symbols DIR), and the executable to use
// whatever the lookup would find (--executable FILE).
struct ModuleOptions {
  std::vector<std::string> symbol_folders;
  std::string executable;
};

// The trace's modules with the file found for each by build id (empty when
// none); a module not found is said once on `warnings`, with what to do.
// Throws Error when the given executable's build id is not the trace's.
std::vector<ModuleInfo> locate_modules(const TraceSummary& summary, const ModuleOptions& options,
                                       std::ostream* warnings);

// What names the trace's addresses: its modules' symbol tables and line
// tables and its import slots.
std::unique_ptr<ModuleSymbolizer> symbolizer_for(const TraceSummary& summary, const ModuleOptions& options = {},
                                                 std::ostream* warnings = nullptr);

// input.read(builder, jobs) while `symbols` reads its modules' tables ahead
// on a thread of its own (preload_symbols), so that the lookups after the
// build find them read.
void read_with_symbols(TraceInput& input, ProfileBuilder& builder, const ModuleSymbolizer& symbols, unsigned jobs);

}  // namespace ombrel::profile
