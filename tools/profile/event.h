// The profiler's view of a trace, independent of how the trace is stored:
// per thread, a sequence of probe events, and for the whole process the
// modules and import slots that name addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "off_cpu.h"
#include "probes/probe_kinds.h"

namespace ombrel::profile {

// The probes, numbered as the runtime numbers them (the table of probe kinds):
//   Enter           first instruction of an instrumented function
//   Exit            before a return of a function or handler block
//   Start           a call that leaves instrumented code is about to happen (destination set)
//   End             that call returned
//   TailMerge       the function hands control to `destination` and does not come back
//   BackStop        after a direct call of a function that contains a tail jump
//   CatchOrFinally  first instruction of a handler block of `function`
// What one event of each kind cost the program, in ns, by probes::Kind.
using EventCosts = std::array<double, probes::kKindCount>;

struct Event {
  probes::Kind kind;
  uint64_t function;     // the function in which the probe stands
  uint64_t destination;  // Start and TailMerge only
  uint64_t time_ns;
  bool nested = false;       // recorded inside another probe (a signal handler's)
  bool async_entry = false;  // Enter: the runtime saw the function entered asynchronously
  uint32_t live_activations = 0;  // CatchOrFinally: `function`'s live activations as counted, 0 unknown
};

struct ThreadInfo {
  uint64_t id = 0;       // as the trace numbers threads
  bool is_main = false;  // the process's first thread
  std::string given_name;  // the name the program gave it (pthread_setname_np, prctl), or empty
  // It began inside functions entered before its first event (the thread
  // that forked, in a child's trace): those frames open at its start.
  bool starts_inside = false;
  SharedTimeline off_cpu;  // its times off the processor; null where the trace holds none
};

// A module loaded into the traced process. Runtime addresses in
// [start, end) belong to it; the file address is runtime - bias.
struct ModuleInfo {
  std::string path;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t bias = 0;
  std::string build_id;  // hex
  std::string file;      // where its file was found (by build id); empty: nowhere, so it holds no address
};

// An import slot as the loader resolved it: the address the program calls,
// and the name it imported. Names targets that no symbol table holds.
struct ImportSlot {
  uint64_t value = 0;
  std::string name;
};

}  // namespace ombrel::profile
