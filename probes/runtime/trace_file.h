// Choosing and creating the trace file: never through a symbolic link, never
// over a file that is not a finished trace of this user's, never over a live
// recording's.
#pragma once

#include <cstdint>
#include <string>

#include "system.h"

namespace ombrel::runtime {

// The setting with each "%p" replaced by the process id and "%%" by "%".
std::string expand_output(const std::string& setting, std::uint32_t pid);

struct TraceFile {
  // Open read-write, locked for the recording's life; kNoFile: errno says why.
  system::NativeFile file = system::kNoFile;
  std::string path;    // where the trace is
  std::string detour;  // why it is not at the path asked for; empty when it is
};

// Creates the trace at `wanted`, exclusively and owner-only (0600), or
// replaces a trace of this user's there that no live recording holds; when
// neither is safe, creates it under a distinct name beside it. The file is
// not inherited and is locked (system::create_exclusive_file).
TraceFile create_trace_file(const std::string& wanted, std::uint32_t pid);

}  // namespace ombrel::runtime
