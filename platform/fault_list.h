// The fault list of the test builds of the kernel layer, as the environment
// gives it: `SERVICE:N` items separated by commas, for example
// "CreateThread:2,QueryPerformanceFrequency:1". Shared by the Linux and the
// Windows form of the layer, which differ only in what N counts on.
#pragma once

#include <cstdlib>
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

}  // namespace platform
