// What the benchmark measures: the seven probes and the two floors of each
// shape, called by the same loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probes/probes.h"

extern "C" {
void bench_loop(std::uintptr_t probe, std::uintptr_t arguments, std::uintptr_t count, std::uintptr_t function,
                std::uintptr_t destination);
void floor_empty_1();
void floor_empty_2();
void floor_recorder_1();
void floor_recorder_2();
}

namespace bench {

struct Case {
  const char* name;
  void (*entry)();
  int arguments;
};

inline const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"floor_empty/1", &floor_empty_1, 1},
      {"floor_empty/2", &floor_empty_2, 2},
      {"floor_recorder/1", &floor_recorder_1, 1},
      {"floor_recorder/2", &floor_recorder_2, 2},
  // Each probe by its name without "_CAP_" (run-benchmarks.sh knows them so).
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) \
  {&#probe[sizeof "_CAP_" - 1], &probe, arguments},
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
  };
  return all;
}

// One thread's calls: a function and destination of its own, so that four
// threads share nothing but the code.
inline void run(const Case& c, unsigned thread, std::uintptr_t count) {
  bench_loop(reinterpret_cast<std::uintptr_t>(c.entry), static_cast<std::uintptr_t>(c.arguments), count,
             0x400000 + thread * 0x1000, 0x0f001000u + thread * 0x40);
}

// "on" or "off", as the runtime reads its settings: OMBREL_RECORD when set,
// else whether an OMBREL_OUTPUT is.
inline std::string recording_mode() {
  const char* value = std::getenv("OMBREL_RECORD");
  if (value != nullptr) return std::string(value) == "1" ? "on" : "off";
  return std::getenv("OMBREL_OUTPUT") != nullptr ? "on" : "off";
}

}  // namespace bench
