// The fault list of the test builds of the kernel layer, as the environment
// gives it: `SERVICE:N` items separated by commas, for example
// "CreateThread:2,QueryPerformanceFrequency:1"; and the counter stand-in, as
// "FREQUENCY:START:END". Shared by the Linux and the Windows form of the
// layer, which differ only in what N counts on.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether `faults` holds the item `service:index`; malformed items are skipped.
inline bool fault_listed(std::string_view faults, std::string_view service, unsigned index) {
  while (!faults.empty()) {
    const auto comma = faults.find(',');
    const std::string_view item = faults.substr(0, comma);
    faults = comma == std::string_view::npos ? std::string_view() : faults.substr(comma + 1);
    const auto colon = item.find(':');
    if (colon == std::string_view::npos || item.substr(0, colon) != service) continue;
    const std::string number(item.substr(colon + 1));
    char* end = nullptr;
    const unsigned long wanted = std::strtoul(number.c_str(), &end, 10);
    if (end != number.c_str() && *end == '\0' && wanted == index) return true;
  }
  return false;
}

// The counter as PLATFORM_FAKE_COUNTER gives it: the query reports
// `frequency`, and each thread's reads alternate `start`, `end`, `start`, ...,
// so that every worker's frame times exactly `end - start` ticks.
struct FakeCounter {
  std::int64_t frequency = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Nothing unless `text` is three colon-separated integers with a positive
// frequency: a malformed stand-in leaves the real counter in place.
inline std::optional<FakeCounter> fake_counter(std::string_view text) {
  std::int64_t values[3];
  const char* at = text.data();
  const char* const last = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i != 0 && (at == last || *at++ != ':')) return std::nullopt;
    const auto [next, error] = std::from_chars(at, last, values[i]);
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != last || values[0] <= 0) return std::nullopt;
  return FakeCounter{values[0], values[1], values[2]};
}

}  // namespace platform
