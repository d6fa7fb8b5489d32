/*
 * Times 1000 file round trips, each adding 999 if it succeeds.
 */
#include "timed_frame.h"
#include "workers.h"
#include "workloads.h"

DWORD WINAPI Thread_no_2(LPVOID) {
  return workers::timed_frame<workers::file_workload>("Thread_no_2: Sum=", "\tT2 Time: ");
}
