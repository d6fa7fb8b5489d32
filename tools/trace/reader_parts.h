// What the parts of the trace reader (reader_header.cpp, reader_scan.cpp,
// reader_decode.cpp) share beyond trace/reader.h and trace/records.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "probes/trace_format.h"

namespace ombrel::trace::parts {

// Big enough that a read costs little per event, small enough that what the
// kernel copies is still in cache when it is decoded. Reads, not a mapping:
// a trace that shrinks while it is read (the runtime trims its unused chunks
// at exit) must be a TraceError, not SIGBUS.
inline constexpr std::size_t kWindowSize = 64u << 10;
static_assert(kWindowSize % trace_format::v4::kSlotSize == 0 && kWindowSize % trace_format::kWordSize == 0);

// Version 5 writes 4-byte words; before it, 8-byte slots.
constexpr bool reads_words(std::uint32_t version) { return version >= 5; }

template <typename T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace ombrel::trace::parts
