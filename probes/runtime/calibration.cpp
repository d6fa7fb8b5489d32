#include "calibration.h"

#include <algorithm>

#include "event_writer.h"

namespace ombrel::runtime {

namespace format = trace_format;

void add_pair_locked(Recorder& r) {
  if (r.pairs == nullptr) return;
  // The counter on both sides of the clock read, averaged.
  const std::uint64_t before = read_counter();
  const std::uint64_t ns = system::monotonic_ns();
  const std::uint64_t after = read_counter();
  // The last entry is overwritten once the others are used up, so the final
  // pairs, which span the most time, are always there.
  const std::uint32_t index = std::min(r.pairs_taken, r.pair_capacity - 1);
  if (r.pairs_taken < r.pair_capacity) ++r.pairs_taken;
  auto& pair = r.pairs[index];
  __atomic_store_n(&pair.valid, 0u, __ATOMIC_RELEASE);
  pair.ticks = before + (after - before) / 2;
  pair.monotonic_ns = ns;
  __atomic_store_n(&pair.valid, format::kPairValid, __ATOMIC_RELEASE);
}

void add_pair(Recorder& r) {
  system::Locked lock(r.mutex);
  add_pair_locked(r);
}

}  // namespace ombrel::runtime
