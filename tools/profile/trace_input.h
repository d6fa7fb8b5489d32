// Reads a recorded trace into a ProfileBuilder: events converted from counter
// ticks to nanoseconds, threads identified, and the modules and import slots
// that name addresses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_tree.h"
#include "event.h"
#include "symbols.h"

namespace ombrel::profile {

struct TraceSummary {
  std::string path;
  std::string program;               // the executable's path
  bool calibrated = true;            // false: times are counter ticks, not ns
  uint64_t origin_ns = 0;            // recording start
  uint64_t lost_events = 0;          // given up by the runtime
  std::string recording_stop;        // one line when the runtime stopped threads early
  std::optional<double> overhead_ns_per_event;  // as the runtime measured it, if recorded
  std::vector<ModuleInfo> modules;   // the executable first
  std::vector<ImportSlot> imports;
};

class TraceInput {
 public:
  // Throws Error "cannot read trace '<path>': <cause>".
  static std::unique_ptr<TraceInput> open(const std::string& path);
  virtual ~TraceInput() = default;
  const TraceSummary& summary() const { return summary_; }
  // Streams every thread's events into `builder`; a progress line on a slow run.
  virtual void read(ProfileBuilder& builder) = 0;

 protected:
  TraceSummary summary_;
};

// What names the trace's addresses: its modules' symbol tables and line
// tables and its import slots.
std::unique_ptr<ModuleSymbolizer> symbolizer_for(const TraceSummary& summary);

}  // namespace ombrel::profile
