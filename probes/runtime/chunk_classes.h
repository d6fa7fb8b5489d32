// The chunk pool's size decisions: the ladder of chunk sizes, how many of
// each class to keep ready, which class a thread gets. Pure arithmetic over
// the pool's counts, with no system call, so that a test can hold it to a
// table; the recorder (recorder.h) keeps these counts under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrel::runtime {

// A chunk mapped and populated ahead, and where it lies in the file.
struct PreparedChunk {
  void* memory = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  int error = 0;  // why there is none, when memory is null
  bool swapped = false;  // made in place of the taker's chunk, which it unmaps at once
};

// Chunk sizes go by classes: kFirstChunkSize, twice that, ... up to the
// largest (OMBREL_CHUNK). A thread starts in class 0 and moves up one class
// each time it fills a chunk.
inline constexpr std::size_t kMaxClasses = 16;

// What the decisions read. The recorder's lock guards all of it once
// recording runs.
struct ChunkSupply {
  std::uint32_t largest_chunk = 0;
  std::uint32_t class_sizes[kMaxClasses] = {};
  std::size_t classes = 0;
  // By class: prepared chunks, oldest first, and those the helpers are
  // preparing.
  std::vector<PreparedChunk> ready[kMaxClasses];
  std::uint32_t preparing[kMaxClasses] = {};
  std::uint32_t preparing_total = 0;
  std::uint64_t ready_bytes = 0;  // ready and being prepared
  // Live threads at each class of the ladder (their chunk_class, the class
  // of their chunk unless a smaller one stood in); they will want one of the
  // next class when it is full. `missed`: a thread found none of its class
  // ready, so more of that class are kept ready from then on.
  std::uint32_t holding[kMaxClasses] = {};
  std::uint32_t missed[kMaxClasses] = {};
  std::uint32_t live_threads = 0;  // threads holding a chunk
  std::uint32_t peak_threads = 0;  // the most there were at once
  // Bounds on the supply: bytes kept ready (memory and, should the process
  // be killed, file space).
  std::uint64_t ready_budget = 0;
  static constexpr std::uint32_t kNewThreadReserve = 4;  // first chunks kept ready
  // Threads that start together move up the small classes together within a
  // millisecond or two, faster than chunks can be made then: of each class up
  // to kStandingSize, as many are kept ready as the most threads that ever
  // recorded at once (at most kStandingMost; 2 MiB per thread in all).
  static constexpr std::uint32_t kStandingSize = 1u << 20;
  static constexpr std::uint32_t kStandingMost = sizeof(void*) == 4 ? 8 : 16;
  // Where the address space is bounded (a 32-bit process, or a limit set;
  // 0 where not), the program's threads need it too: the threads' chunks
  // keep together to chunk_budget, each to its share of it, and nothing new
  // is mapped while less than `headroom` is left unmapped, so that the
  // program's next thread stacks and allocations find room.
  std::uint64_t chunk_budget = 0;
  std::size_t headroom = 0;
};

// The ladder up to `largest_chunk` and the bounds on the supply, for a
// process whose address space is `address_space_limit` bytes (0: unbounded,
// system::address_space_limit).
void plan_chunk_supply(ChunkSupply& s, std::uint32_t largest_chunk, std::uint64_t address_space_limit);

// The class a chunk of `size` bytes belongs to: the smallest that holds it.
std::size_t class_of(const ChunkSupply& s, std::uint64_t size);

// The largest class a thread may have while `threads` hold chunks: its
// share of the chunk budget, at least the first class.
std::size_t class_within_share(const ChunkSupply& s, std::size_t wanted, std::uint32_t threads);

// The class the helpers should prepare next, or s.classes for none.
std::size_t class_to_prepare_locked(const ChunkSupply& s);

// The ready class a thread that wants class `wanted` takes from, or
// s.classes when none will do; counts the miss when `wanted` has none ready.
std::size_t class_to_take_locked(ChunkSupply& s, std::size_t wanted, bool first);

}  // namespace ombrel::runtime
