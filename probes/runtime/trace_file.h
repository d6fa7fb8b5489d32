// Choosing and creating the trace file: never through a symbolic link, never
// over a file that is not a finished trace of this user's, never over a live
// recording's.
#pragma once

#include <sys/types.h>

#include <string>

namespace ombrel::runtime {

// The setting with each "%p" replaced by the process id and "%%" by "%".
std::string expand_output(const std::string& setting, pid_t pid);

struct TraceFile {
  int fd = -1;         // open read-write, locked for the recording's life; -1: errno says why
  std::string path;    // where the trace is
  std::string detour;  // why it is not at the path asked for; empty when it is
};

// Creates the trace at `wanted`, exclusively and owner-only (0600), or
// replaces a trace of this user's there that no live recording holds; when
// neither is safe, creates it under a distinct name beside it. The
// descriptor is above 2, closed on exec, and holds an exclusive flock.
TraceFile create_trace_file(const std::string& wanted, pid_t pid);

}  // namespace ombrel::runtime
