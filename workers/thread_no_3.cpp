#include "timed_frame.h"
#include "workers.h"
#include "workloads.h"

// The baseline worker: nothing between the two counter reads, so its line
// shows what the frame alone costs.
DWORD WINAPI Thread_no_3(LPVOID) {
  return workers::timed_frame<workers::baseline_workload>("Thread_no_3: Sum=", "\tT3 Time: ");
}
