// The trace file's header: the modules, the imports, and room for what the
// recording fills in as it goes (probe costs, stop and supply records,
// calibration pairs).
#pragma once

#include <cstdint>
#include <vector>

#include "probes/trace_format.h"

namespace ombrel::runtime {

// The file header and its sections, the calibration array, padded to a page.
// `cost_offset`: where the probe costs, filled in at the end, lie;
// `stop_offset`, `supply_offset` and `switch_offset`: where the stop, supply
// and switches records do. `fork`: in a child of fork, what its fork section
// says; null otherwise.
std::vector<unsigned char> build_header(std::uint32_t chunk_size, std::uint32_t pair_capacity,
                                        std::uint64_t& cost_offset, std::uint64_t& stop_offset,
                                        std::uint64_t& supply_offset, std::uint64_t& switch_offset,
                                        const trace_format::ForkRecord* fork = nullptr);

}  // namespace ombrel::runtime
