// Calibration pairs: the counter beside the monotonic clock, so that a
// reader turns ticks into time.
#pragma once

#include "recorder.h"

namespace ombrel::runtime {

void add_pair_locked(Recorder& r);
void add_pair(Recorder& r);

}  // namespace ombrel::runtime
