// Context switches on Windows: Wine gives a process no record of its own
// threads' switches, so the trace says that it holds none, and the reading
// commands say it where they would show them. Nothing is said at run time:
// it is what this system is, not a failure of this run.
#include "switches.h"

namespace ombrel::runtime::switches {

void start(bool wanted, trace_format::SwitchRecord* record) {
  if (record != nullptr && wanted) record->state = trace_format::kSwitchesUnsupported;
}
void forget_record() {}
void open(Ring&) {}
std::uintptr_t drain(Ring&, std::uintptr_t at, std::uintptr_t) { return at; }
void close(Ring&) {}

}  // namespace ombrel::runtime::switches
