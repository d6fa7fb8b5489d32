// The reader's part for the Filter, Control and Dropped sections
// (control.cpp), called by the section parser of reader.cpp.
#pragma once

#include <cstdint>

#include "trace/reader.h"

namespace ombrel::trace {

// Throws TraceError at `where` for a section that is too short, repeated,
// or whose counts run past it.
void parse_control_section(std::uint32_t tag, const unsigned char* payload, std::uint32_t size, std::uint64_t where,
                           Header& header);

}  // namespace ombrel::trace
