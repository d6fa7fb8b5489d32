#include "chunk_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bus_guard.h"
#include "calibration.h"
#include "report.h"
#include "trace_file.h"

namespace ombrel::runtime {

namespace format = trace_format;

// Someone cut the file (a truncate, another writer) and it has grown again
// since, by a chunk added at its end: the header's page reads as zeros then
// (or faults, which the guard takes). Checked where chunks are made.
bool file_was_cut(Recorder& r) {
  if (r.magic == nullptr) return false;
  for (std::size_t i = 0; i < sizeof format::kMagic; ++i) {
    if (r.magic[i] != format::kMagic[i]) return true;
  }
  return false;
}

void raise_floor(Recorder& r, std::uint64_t end) {
  std::uint64_t floor = __atomic_load_n(&r.file_floor, __ATOMIC_RELAXED);
  while (floor < end && !__atomic_compare_exchange_n(&r.file_floor, &floor, end, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

void lower_floor_locked(Recorder& r, std::uint64_t end) {
  if (__atomic_load_n(&r.file_floor, __ATOMIC_RELAXED) > end) __atomic_store_n(&r.file_floor, end, __ATOMIC_RELAXED);
}

// A new chunk of `size` bytes at the file's end: its header, which states
// its size, is written before the lock is let go, so that every chunk in the
// file has its size before any later one exists and a reader can walk them
// whatever moment the process is killed at. False with errno set, and the
// file as it was, when even that cannot be written (a full file system).
bool add_chunk_locked(Recorder& r, std::uint32_t size, std::uint64_t& offset) {
  offset = r.next_offset;
  // Cut short, the file would grow back over the cut with this header, and
  // the chunks the cut took would read as zeros, with no fault to say so.
  if (file_shorter_than(r.file, __atomic_load_n(&r.file_floor, __ATOMIC_RELAXED))) {
    declare_trace_lost();
    errno = EIO;
    return false;
  }
  format::ChunkHeader header{};
  header.size = size;
  if (!system::write_file_at(r.file, &header, sizeof header, offset)) {
    const int error = errno;
    system::resize_file(r.file, offset);
    errno = error;
    return false;
  }
  r.next_offset = offset + size;
  raise_floor(r, offset + sizeof header);
  return true;
}

namespace {

// Writes zeros over the chunk past its header. Written rather than
// fallocated: on ext4 it makes the pages cached and their blocks reserved,
// so the populating below only maps them, and the chunk later unmaps at a
// quarter of the cost (measured on this machine: 1.5-2.5 µs per page
// against 4-5 µs with fallocate and populating unwritten pages). A full file
// system fails here, not as a SIGBUS (an in-page error on Windows) at a
// store of the program's.
bool write_zeros(Recorder& r, std::uint64_t offset, std::uint32_t size) {
  return system::write_zeros(r.file, offset + sizeof(format::ChunkHeader), size - sizeof(format::ChunkHeader));
}

void count_supply_locked(Recorder& r, bool by_thread, bool first) {
  if (r.supply == nullptr) return;
  if (!by_thread) {
    ++r.supply->helper_chunks;
    return;
  }
  ++r.supply->thread_chunks;
  if (first) ++r.supply->thread_first_chunks;
}

// Gives the program back what the recorder holds in reserve: the chunks
// prepared ahead (their file space too; their headers stay, so the chunks
// can still be walked), the chunks threads are done with that no helper
// has unmapped yet, and the spare thread states. Not under the lock.
void shed_reserves(Recorder& r) {
  // One at a time, so that nothing is allocated (a list would be): this
  // runs when the address space is short, often on a program thread.
  for (;;) {
    PreparedChunk ready;
    RetiredChunk retired;
    void* state = nullptr;
    {
      system::Locked lock(r.mutex);
      for (std::size_t c = 0; c < r.classes && ready.memory == nullptr; ++c) {
        if (r.ready[c].empty()) continue;
        ready = r.ready[c].back();
        r.ready[c].pop_back();
        r.ready_bytes -= ready.size;
      }
      if (ready.memory == nullptr && !r.retired.empty()) {
        retired = r.retired.back();
        r.retired.pop_back();
        r.retired_bytes -= retired.size;
      }
      if (ready.memory == nullptr && retired.memory == nullptr && !r.spare_states.empty()) {
        state = r.spare_states.back();
        r.spare_states.pop_back();
      }
    }
    if (ready.memory != nullptr) {
      system::unmap_file(ready.memory, ready.size);
      if (!trace_file_lost()) {
        system::release_file_range(r.file, ready.offset + format::kChunkGranule, ready.size - format::kChunkGranule);
      }
    } else if (retired.memory != nullptr) {
      const bool freed = release_unused_part(r, retired);
      system::unmap_file(retired.memory, retired.size);
      if (freed) {
        system::Locked lock(r.mutex);
        space_returned_locked(r);
      }
    } else if (state != nullptr) {
      system::free_pages(state, sizeof(ThreadState));
    } else {
      return;
    }
  }
}

}  // namespace

// The chunk at `offset`, already added to the file, zeroed, mapped and with
// its pages populated, or nullptr with errno set. Not under the lock.
void* map_chunk(Recorder& r, std::uint64_t offset, std::uint32_t size) {
  if (trace_file_lost()) {
    errno = EIO;
    return nullptr;
  }
  if (!write_zeros(r, offset, size)) return nullptr;
  if (file_was_cut(r)) {
    declare_trace_lost();
    errno = EIO;
    return nullptr;
  }
  raise_floor(r, offset + size);
  return system::map_file(r.file, offset, size, true);
}

// Once: the address space is running short, and what the recorder does.
void report_short_locked(Recorder& r) {
  if (r.reported_short) return;
  r.reported_short = true;
  system::write_error(r.short_line);
}

// The chunk at `offset` could not be made (a full disk, no address space).
// When it is the file's last, it leaves the file; otherwise it stays as a
// chunk never used, its header saying its size, and the space it got goes
// back. One line, once: threads go on recording into the chunks they have
// and those prepared, and then stop, each with a mark.
void chunk_failed_locked(Recorder& r, std::uint64_t offset, std::uint32_t size, int error) {
  if (trace_file_lost()) return;  // said already; the file is not ours to mend
  if (offset + size == r.next_offset) {
    r.next_offset = offset;
    lower_floor_locked(r, offset);
    system::resize_file(r.file, offset);
  } else {
    system::release_file_range(r.file, offset + format::kChunkGranule, size - format::kChunkGranule);
  }
  // No room to map it is no full file system: the chunks that can be had
  // still are.
  if (error == ENOMEM) {
    report_short_locked(r);
    return;
  }
  r.exhausted = true;
  if (r.error == 0) r.error = error;
  if (!r.reported_exhausted) {
    r.reported_exhausted = true;
    report("trace file", r.path, "cannot add a chunk at offset " + std::to_string(offset) + ": " + std::strerror(error),
           "each thread records until its chunk is full, and the trace says where it stopped");
  }
}

// A chunk of class `wanted`, or the nearest ready one (class_to_take_locked)
// rather than make one here; made here only when none is ready at all.
PreparedChunk take_chunk(Recorder& r, std::size_t& wanted, bool first, std::uint64_t giving_back) {
  PreparedChunk taken;
  {
    system::Locked lock(r.mutex);
    wanted = class_within_share(r, wanted, r.live_threads + (first ? 1 : 0));
    const std::size_t from = class_to_take_locked(r, wanted, first);
    r.wake.broadcast();
    if (from < r.classes) {
      taken = r.ready[from].front();
      r.ready[from].erase(r.ready[from].begin());
      r.ready_bytes -= taken.size;
      r.used_end = std::max(r.used_end, taken.offset + taken.size);
      count_supply_locked(r, false, first);
      return taken;
    }
    if (r.exhausted) {
      taken.error = r.error != 0 ? r.error : ENOSPC;
      return taken;
    }
    if (r.headroom != 0 && !(system::address_space_left() >= r.headroom)) {
      // Short of address space, a thread still trades the chunk it filled
      // for one no larger, which costs the program nothing.
      if (giving_back == 0) {
        report_short_locked(r);
        taken.error = ENOMEM;
        return taken;
      }
      while (wanted > 0 && r.class_sizes[wanted] > giving_back) --wanted;
      taken.swapped = true;
    }
    // The helpers fell behind: make one here rather than lose events.
    if (!add_chunk_locked(r, r.class_sizes[wanted], taken.offset)) {
      taken.error = errno;
      chunk_failed_locked(r, r.next_offset, 0, taken.error);
      return taken;
    }
    taken.size = r.class_sizes[wanted];
    r.used_end = std::max(r.used_end, taken.offset + taken.size);
    count_supply_locked(r, true, first);
  }
  taken.memory = map_chunk(r, taken.offset, taken.size);
  if (taken.memory == nullptr) {
    taken.error = errno;
    system::Locked lock(r.mutex);
    chunk_failed_locked(r, taken.offset, taken.size, taken.error);
    // No thread owns it: the used chunks end below it, unless others were
    // taken since.
    if (r.used_end == taken.offset + taken.size) r.used_end = taken.offset;
  }
  return taken;
}

// Gives the file system back the space of a retired chunk past its records;
// true when some went back. Not under the lock.
bool release_unused_part(Recorder& r, const RetiredChunk& chunk) {
  return chunk.kept < chunk.size && !trace_file_lost() &&
         system::release_file_range(r.file, chunk.offset + chunk.kept, chunk.size - chunk.kept);
}

// Space went back to a full file system: chunks can be made again.
void space_returned_locked(Recorder& r) {
  if (!r.exhausted) return;
  r.exhausted = false;
  r.wake.broadcast();
}

// Whether the recorder may map more of the address space: always where it
// is unbounded; elsewhere while the program's headroom is free, once the
// reserves have gone back if need be. Not under the lock.
bool room_to_map(Recorder& r) {
  if (r.headroom == 0 || (system::address_space_left() >= r.headroom)) return true;
  shed_reserves(r);
  return (system::address_space_left() >= r.headroom);
}

// The chunk a switch under an interrupted probe held for it, given to a
// helper like any full one.
void retire_held_locked(Recorder& r, ThreadState& state) {
  r.retired.push_back({state.held_chunk, state.held_offset, state.held_size, state.held_size});
  r.retired_bytes += state.held_size;
  state.held_chunk = nullptr;
}

// Whether a thread unmaps the chunk it is done with itself rather than
// leave it to a helper: when the helpers' backlog would hold too much of a
// bounded address space (many threads filling chunks faster than two
// helpers unmap them).
bool retire_here_locked(const Recorder& r, std::uint64_t size) {
  return r.headroom != 0 && r.retired_bytes + size > r.chunk_budget;
}

// The first chunks of the first threads, made before the program runs (a
// fraction of a millisecond), so that no thread makes its own at its start.
void prepare_first_chunks(Recorder& r) {
  for (std::uint32_t i = 0; i < Recorder::kNewThreadReserve; ++i) {
    const std::uint32_t size = r.class_sizes[0];
    std::uint64_t offset = 0;
    system::Locked lock(r.mutex);
    if (!add_chunk_locked(r, size, offset)) return;
    void* chunk = map_chunk(r, offset, size);
    if (chunk == nullptr) {
      chunk_failed_locked(r, offset, size, errno);
      return;
    }
    r.ready[0].push_back({chunk, offset, size});
    r.ready_bytes += size;
  }
}

}  // namespace ombrel::runtime
