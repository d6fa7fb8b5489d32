// The recorder's settings, from the environment at start.
#pragma once

#include <cstdint>
#include <string>

#include "probes/trace_format.h"

namespace ombrel::runtime {

struct Settings {
  // Recording is asked for (OMBREL_RECORD=1 or an OMBREL_OUTPUT), never
  // assumed: a probed program run as it is, by its own tests or a build's
  // checks, leaves no trace file in the folder it runs in.
  bool record = false;
  std::uint32_t largest_chunk = trace_format::kDefaultChunkSize;
  std::string output;
  // OMBREL_OUTPUT as set, before "%p" became the pid: a child of fork
  // expands it again with its own.
  std::string output_pattern;
  bool switches = true;  // the threads' context switches (switches.h)
};

// OMBREL_RECORD, OMBREL_CHUNK, OMBREL_SWITCHES and OMBREL_OUTPUT into `settings`; false, the
// problem said once (report.h), when one is malformed.
bool parse_settings(Settings& settings);

}  // namespace ombrel::runtime
