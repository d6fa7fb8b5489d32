// The events a test writes and then expects back, the same on both sides.
#pragma once

#include <cstdint>
#include <vector>

#include "probes/probes.h"

namespace event_pattern {

struct Expected {
  std::uint32_t kind;
  std::uintptr_t function;
  std::uintptr_t destination;  // 0 for the one-argument kinds
};

// Event i of stream s: every kind in turn, and more distinct functions and
// destinations than the runtime's id cache holds, so ids are redefined often.
inline Expected event(unsigned stream, unsigned i) {
  Expected e;
  e.kind = i % ombrel::probes::kKindCount;
  e.function = 0x08100000u + stream * 0x00100000u + (i % 4099) * 16;
  e.destination = ombrel::probes::has_destination(static_cast<ombrel::probes::Kind>(e.kind)) ? 0x09000000u + (i % 1021) * 32 + stream * 4 : 0;
  return e;
}

}  // namespace event_pattern
