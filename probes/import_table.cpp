// A reference to each of the seven probes from the program's own data, so
// that the loader must bind all seven before the program starts: a missing
// library or name stops it at load time. The program never reads the table.
#include "probes/probes.h"

namespace {
using Probe = void (*)();
}

extern "C" __attribute__((used)) Probe const ombrel_probe_imports[] = {
    &_CAP_Enter_Function,          &_CAP_Exit_Function,
    &_CAP_Start_Profiling,         &_CAP_End_Profiling,
    &_CAP_Start_Profiling_TailMerge, &_CAP_End_Profiling_TailMergeBackStop,
    &_CAP_Enter_CatchOrFinally,
};
