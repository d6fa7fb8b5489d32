// The seven entry points, for tests that call them. Written out rather than
// taken from probe_kinds.def, which the entry points are made from: the tests
// check each entry point's kind and argument count against this list.
#pragma once

#include "probes/probes.h"

namespace event_pattern {

using Probe = void (*)();

struct ProbeInfo {
  const char* name;
  Probe entry;
  int arguments;
};

inline const ProbeInfo kProbes[ombrel::probes::kKindCount] = {
    {"EnterFunction", &_CAP_Enter_Function, 1},
    {"ExitFunction", &_CAP_Exit_Function, 1},
    {"StartProfiling", &_CAP_Start_Profiling, 2},
    {"EndProfiling", &_CAP_End_Profiling, 1},
    {"StartProfilingTailMerge", &_CAP_Start_Profiling_TailMerge, 2},
    {"EndProfilingTailMergeBackStop", &_CAP_End_Profiling_TailMergeBackStop, 1},
    {"EnterCatchOrFinally", &_CAP_Enter_CatchOrFinally, 1},
};

}  // namespace event_pattern
