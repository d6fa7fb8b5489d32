/*
 * Turns trace header values into text, splitting a nanosecond count into whole seconds for the UTC
 * calendar and a remainder for the fraction.
 */
#include "trace_text.h"

#include <cstdio>
#include <ctime>

#include "common/printable.h"

namespace ombrel {

std::string realtime_text(std::uint64_t ns) {
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000u);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  // The remainder is zero-padded to nine digits: 1500000000 ns ends in "00:00:01.500000000Z".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lluZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned long long>(ns % 1000000000u));
  return text;
}

std::string build_id_text(const std::string& build_id) { return build_id.empty() ? "none" : printable(build_id); }

}  // namespace ombrel
