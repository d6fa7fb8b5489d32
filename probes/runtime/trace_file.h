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
// The same under a distinct name beside `wanted` ("run.trace" ->
// "run.<pid>.trace", then "run.<pid>-2.trace", ...), never at `wanted`
// itself: for a child of fork, whose parent's trace is there.
TraceFile create_trace_file_beside(const std::string& wanted, std::uint32_t pid);

// Whether someone else cut the file short: it is shorter than `floor`, the
// bytes the runtime knows it holds.
bool file_shorter_than(system::NativeFile file, std::uint64_t floor);

// Whether the chunks from `chunk_area` to `end` (just past the last one
// added) are all still there: the file is no shorter, and each chunk's
// header states a size that leads to the next, as a reader walks them. A cut
// that the file grew back over since (a write past the hole) leaves headers
// of zeros, and no fault says so. Reads one header per chunk.
bool chunks_intact(system::NativeFile file, std::uint64_t chunk_area, std::uint64_t end);

}  // namespace ombrel::runtime
