/*
 * Times 1000 descending sorts on one thread, summing 999 from each: 999000.
 */
#include "timed_frame.h"
#include "workers.h"
#include "workloads.h"

DWORD WINAPI Thread_no_1(LPVOID) {
  return workers::timed_frame<workers::sort_workload>("Thread_no_1: Sum=", "\tT1 Time: ");
}
