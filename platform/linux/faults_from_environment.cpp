// Fault injection for the test build of the layer, driven by the environment:
//
//   PLATFORM_FAKE_FAIL=CreateThread:N               the N-th CreateThread call fails
//   PLATFORM_FAKE_FAIL=QueryPerformanceFrequency:N  the query fails on the thread
//                                                   created N-th (0: main thread)
//   PLATFORM_FAKE_LOG=PATH                          appends "created N" per thread
//   PLATFORM_FAKE_COUNTER=FREQUENCY:START:END       the frequency query reports
//                                                   FREQUENCY; each thread reads
//                                                   START, END, START, ...
//
// Several faults may be given, separated by commas. Only tests link this file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "../fault_list.h"
#include "faults.h"

namespace platform {
namespace {

bool fault_matches(std::string_view service, unsigned index) {
  const char* faults = std::getenv("PLATFORM_FAKE_FAIL");
  return faults != nullptr && fault_listed(faults, service, index);
}

}  // namespace

bool should_fail_thread_creation(unsigned creation_index) {
  return fault_matches("CreateThread", creation_index);
}

bool should_fail_frequency_query(unsigned thread_index) {
  return fault_matches("QueryPerformanceFrequency", thread_index);
}

std::optional<FakeCounter> counter_stand_in() {
  const char* text = std::getenv("PLATFORM_FAKE_COUNTER");
  return text == nullptr ? std::nullopt : fake_counter(text);
}

bool fake_frequency(std::int64_t& frequency) {
  const auto counter = counter_stand_in();
  if (counter) frequency = counter->frequency;
  return counter.has_value();
}

bool fake_count(std::int64_t& count) {
  const auto counter = counter_stand_in();
  if (!counter) return false;
  thread_local unsigned reads = 0;
  count = reads++ % 2 == 0 ? counter->start : counter->end;
  return true;
}

void note_thread_created(unsigned creation_index) {
  const char* path = std::getenv("PLATFORM_FAKE_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[32];
  const int length = std::snprintf(line, sizeof line, "created %u\n", creation_index);
  if (::write(fd, line, static_cast<std::size_t>(length)) < 0) {
    // A log that cannot be written only weakens the test that reads it.
  }
  ::close(fd);
}

}  // namespace platform
