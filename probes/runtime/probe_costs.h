// What a probe call costs the program, for a report to subtract.
#pragma once

#include "recorder.h"

namespace ombrel::runtime {

// Times every probe kind through its real entry point into the header's
// probe-cost section; at the process's end.
void measure_probe_costs(Recorder& r);

}  // namespace ombrel::runtime
