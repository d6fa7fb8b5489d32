// The performance counter is CLOCK_MONOTONIC in nanoseconds: monotonic,
// unaffected by clock changes, and with a frequency known without measuring.
#include <time.h>

#include "faults.h"
#include "platform/kernel.h"
#include "thread_index.h"

namespace {
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
}

PLATFORM_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  timespec resolution;
  if (frequency == nullptr || ::clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return 0;
  if (platform::should_fail_frequency_query(platform::current_thread_index())) return 0;
  if (!platform::fake_frequency(frequency->QuadPart)) frequency->QuadPart = kNanosecondsPerSecond;
  return 1;
}

PLATFORM_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  timespec now;
  if (count == nullptr || ::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  if (!platform::fake_count(count->QuadPart)) {
    count->QuadPart = static_cast<std::int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
  }
  return 1;
}
