// How the commands that print a trace's header (dump, info) write its
// values: wall-clock times, build ids, counts.
#pragma once

#include <cstdint>
#include <string>

namespace ombrel {

// "2027-01-15T08:00:00.000000000Z" from nanoseconds since the epoch.
std::string realtime_text(std::uint64_t ns);
// The build id, printable, or "none".
std::string build_id_text(const std::string& build_id);

}  // namespace ombrel
