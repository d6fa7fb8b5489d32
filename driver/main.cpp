// Sets the console number format, starts the three workers in order, waits
// for all of them, closes their handles and returns 0. A worker that cannot be
// started ends the process at once with the status that names it.
#include <iomanip>
#include <iostream>

#include "platform/kernel.h"
#include "workers/workers.h"

namespace {

struct Worker {
  LPTHREAD_START_ROUTINE routine;
  std::uint32_t status_if_not_started;
};

}  // namespace

// `main`, or `wmain` where the entry point is the wide-character one; the
// command line and the environment are not read.
PLATFORM_PROGRAM_MAIN {
  std::cout.flags(std::cout.flags() | std::ios_base::fixed);
  std::cout << std::setprecision(6);

  constexpr Worker kWorkers[] = {
      {Thread_no_1, static_cast<std::uint32_t>(-1)},
      {Thread_no_2, static_cast<std::uint32_t>(-2)},
      {Thread_no_3, static_cast<std::uint32_t>(-3)},
  };
  HANDLE handles[3];
  for (int i = 0; i < 3; ++i) {
    handles[i] = CreateThread(nullptr, 0, kWorkers[i].routine, nullptr, 0, nullptr);
    if (handles[i] == nullptr) ExitProcess(kWorkers[i].status_if_not_started);
  }

  WaitForMultipleObjects(3, handles, 1, INFINITE);
  for (HANDLE handle : handles) CloseHandle(handle);
  return 0;
}
