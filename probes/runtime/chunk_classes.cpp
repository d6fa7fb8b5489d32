#include "chunk_classes.h"

#include <algorithm>

#include "probes/trace_format.h"

namespace ombrel::runtime {

namespace format = trace_format;

void plan_chunk_supply(ChunkSupply& s, std::uint32_t largest_chunk, std::uint64_t address_space_limit) {
  s.largest_chunk = largest_chunk;
  s.classes = 0;
  for (std::uint64_t size = format::kFirstChunkSize; s.classes < kMaxClasses; size *= 2) {
    s.class_sizes[s.classes++] = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, s.largest_chunk));
    if (size >= s.largest_chunk) break;
  }
  // Enough for each of eight busy threads to find its next chunk ready,
  // bounded by what a 32-bit program can spare of its address space.
  s.ready_budget = std::min<std::uint64_t>(std::max<std::uint64_t>(8ull * s.largest_chunk, 8u << 20),
                                           sizeof(void*) == 4 ? 64u << 20 : 256u << 20);
  // A 4 GiB address space: chunks of 32 MiB in all (four threads an 8 MiB
  // one each, 509 threads with 8 MiB stacks 64 KiB), and 128 MiB kept free.
  if (address_space_limit != 0) {
    s.chunk_budget = address_space_limit / 128;
    s.headroom = static_cast<std::size_t>(std::min<std::uint64_t>(address_space_limit / 32, std::size_t{1} << 30));
  }
}

std::size_t class_of(const ChunkSupply& s, std::uint64_t size) {
  std::size_t c = 0;
  while (c + 1 < s.classes && s.class_sizes[c] < size) ++c;
  return c;
}

std::size_t class_within_share(const ChunkSupply& s, std::size_t wanted, std::uint32_t threads) {
  if (s.chunk_budget == 0) return wanted;
  const std::uint64_t share = s.chunk_budget / std::max<std::uint32_t>(threads, 1);
  while (wanted > 0 && s.class_sizes[wanted] > share) --wanted;
  return wanted;
}

// The smallest class short of what will be wanted soon (small chunks are
// quick to make and wanted first), within the budget. Wanted soon: a
// reserve of first chunks for new threads; one of class c for each thread
// holding class c-1; one of the largest class for each thread holding it;
// more of any class that threads found missing; and the standing reserve of
// the small classes, which the budget does not limit (it is bounded by
// itself). What is wanted beyond the standing reserve keeps to the budget in
// every class: hundreds of threads that hold a first chunk each and record
// little would otherwise have hundreds of second ones kept for them.
std::size_t class_to_prepare_locked(const ChunkSupply& s) {
  const std::size_t within_share = class_within_share(s, s.classes - 1, s.live_threads);
  for (std::size_t c = 0; c <= within_share; ++c) {
    std::uint32_t target = s.missed[c];
    if (c == 0) target += ChunkSupply::kNewThreadReserve;
    if (c > 0) target += s.holding[c - 1];
    const std::uint32_t standing =
        s.class_sizes[c] <= ChunkSupply::kStandingSize ? std::min(s.peak_threads, ChunkSupply::kStandingMost) : 0;
    target = std::max(target, standing);
    if (c + 1 == s.classes && c > 0) target += s.holding[c];
    const std::uint64_t have = s.ready[c].size() + s.preparing[c];
    if (have >= target) continue;
    if (have >= standing && s.ready_bytes + s.class_sizes[c] > s.ready_budget && have > 0) continue;
    if (s.ready_bytes + s.class_sizes[c] > 2 * s.ready_budget) continue;
    return c;
  }
  return s.classes;
}

// The class wanted, or the nearest ready one (larger first) rather than make
// one; none when none is ready at all. A thread's first chunk is always of
// the first class: a short thread would waste a larger one, which a busy
// thread will want, and the first class is the quickest to make (30-60 µs).
std::size_t class_to_take_locked(ChunkSupply& s, std::size_t wanted, bool first) {
  std::size_t from = s.classes;
  if (!s.ready[wanted].empty()) {
    from = wanted;
  } else if (first) {
    if (s.missed[wanted] < ChunkSupply::kNewThreadReserve) ++s.missed[wanted];
  } else {
    if (s.missed[wanted] < ChunkSupply::kNewThreadReserve) ++s.missed[wanted];
    for (std::size_t c = wanted + 1; c < s.classes && from == s.classes; ++c) {
      if (!s.ready[c].empty()) from = c;
    }
    for (std::size_t c = wanted; c-- > 0 && from == s.classes;) {
      if (!s.ready[c].empty()) from = c;
    }
  }
  return from;
}

}  // namespace ombrel::runtime
