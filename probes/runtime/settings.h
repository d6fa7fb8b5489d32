// The recorder's settings, from the environment at start.
#pragma once

#include <cstdint>
#include <string>

#include "probes/trace_format.h"

namespace ombrel::runtime {

struct Settings {
  bool record = true;
  std::uint32_t largest_chunk = trace_format::kDefaultChunkSize;
  std::string output;
};

// OMBREL_RECORD, OMBREL_CHUNK and OMBREL_OUTPUT into `settings`; false, the
// problem said once (report.h), when one is malformed.
bool parse_settings(Settings& settings);

}  // namespace ombrel::runtime
