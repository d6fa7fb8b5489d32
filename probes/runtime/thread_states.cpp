#include "thread_states.h"

#include <algorithm>
#include <cstring>

#include "bus_guard.h"
#include "chunk_pool.h"
#include "calibration.h"
#include "event_writer.h"
#include "switches.h"

namespace ombrel::runtime {

namespace format = trace_format;

ThreadState unserved_thread_state;

ThreadState* create_thread_state(Recorder& r) {
  if (!room_to_map(r)) return nullptr;
  void* memory = nullptr;
  {
    system::Locked lock(r.mutex);
    if (!r.spare_states.empty()) {
      memory = r.spare_states.back();
      r.spare_states.pop_back();
    }
  }
  if (memory != nullptr) {
    std::memset(memory, 0, sizeof(ThreadState));  // as fresh pages are
  } else {
    memory = system::allocate_pages(sizeof(ThreadState));
  }
  if (memory == nullptr) return nullptr;
  auto* state = static_cast<ThreadState*>(memory);
  state->busy = kInSlowPath;
  forget_ids(*state);
  system::register_thread_state(state);
  switches::open(state->switch_ring);
  system::Locked lock(r.mutex);
  state->thread_index = r.next_thread++;
  return state;
}

// An ended thread's chunk stays in the file but leaves the address space;
// without this a program that starts many threads would run out of it on
// i386. A probe after this (a later thread-exit destructor) starts afresh.
//
// The chunk's pages past the thread's last record go back to the file
// system (a hole reads as empty slots), so that a short thread costs the
// file its few pages rather than a chunk, and a full file system gets room
// for the threads that still record. A helper does both, as for the chunks
// threads fill: unmapping a populated chunk takes 0.3-1.6 ms per 8 MiB, and
// threads that end together would wait for each other's.
void drain_last_switches(ThreadState& state) {
  if (state.chunk == nullptr || state.stopped != 0 || trace_file_lost() || state.cursor > state.limit) return;
  const system::SignalsHeld held;
  const std::uint32_t busy = state.busy;
  state.busy = kInSlowPath;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  state.cursor = switches::drain(state.switch_ring, state.cursor, state.limit);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  state.busy = busy;
}

void release_thread_state(void* memory) {
  auto* state = static_cast<ThreadState*>(memory);
  drain_last_switches(*state);
  switches::close(state->switch_ring);
  // The name the thread ended with: a name given after its last chunk was
  // taken (most are given once the thread runs) reaches the trace so.
  if (state->chunk != nullptr && !trace_file_lost()) system::thread_name(state->chunk->thread_name);
  set_current_thread_state(nullptr);
  Recorder& r = *recorder;
  set_current_chunk(nullptr, 0);
  RetiredChunk last;
  if (state->chunk != nullptr) {
    const auto begin = reinterpret_cast<std::uintptr_t>(state->chunk);
    const std::uint64_t size = state->end - begin;
    const std::uint64_t used = std::min<std::uint64_t>(state->cursor - begin, size);
    const std::uint64_t kept = (used + format::kChunkGranule - 1) / format::kChunkGranule * format::kChunkGranule;
    last = {state->chunk, state->chunk_offset, static_cast<std::uint32_t>(size),
            static_cast<std::uint32_t>(std::min(kept, size))};
  }
  bool spare = false;
  {
    system::Locked lock(r.mutex);
    if (state->held_chunk != nullptr) retire_held_locked(r, *state);
    if (last.memory != nullptr) {
      --r.holding[state->chunk_class];
      --r.live_threads;
      if (r.helpers > 0 && !retire_here_locked(r, last.size)) {
        r.retired.push_back(last);
        r.retired_bytes += last.size;
        r.wake.broadcast();
        last.memory = nullptr;
      }
    }
    if (r.spare_states.size() < Recorder::kSpareStates) {
      r.spare_states.push_back(state);
      spare = true;
    }
  }
  if (last.memory != nullptr) {
    // No helper to do it.
    const bool freed = release_unused_part(r, last);
    system::unmap_file(last.memory, last.size);
    if (freed) {
      system::Locked lock(r.mutex);
      space_returned_locked(r);
    }
  }
  if (!spare) system::free_pages(state, sizeof(ThreadState));
}

namespace {

// The largest record an ordinary event can need: a Time record, a pair's
// definition, a Mark and the event.
inline constexpr std::uintptr_t kLargestEventBytes = 2 * kLongBytes + kPairDefineBytes + format::kWordSize;

}  // namespace

// `under_probe`: for a Nested record, while a probe of the thread is
// interrupted (signals are blocked, and no other Nested record is being
// written). That probe may have reserved its words in the old chunk and
// store them once this returns, and it reads the limit from the state only
// after its reservation: so the old chunk stays mapped, and `limit` becomes
// 0, so that whatever it reserves from now on fails and goes to the slow
// path, which takes the new chunk up.
bool switch_chunk(Recorder& r, ThreadState& state, int& error, bool under_probe) {
  if (state.held_chunk != nullptr && !under_probe) {
    // No probe of the thread is interrupted now: the held chunk can go, and
    // the thread records into the chunk the Nested records went to. Its
    // counter window starts afresh: the probe that was interrupted wrote its
    // own window's end meanwhile.
    {
      system::Locked lock(r.mutex);
      retire_held_locked(r, state);
    }
    set_incoming_chunk(state.chunk, state.end - reinterpret_cast<std::uintptr_t>(state.chunk));
    state.time_limit = 0;
    state.limit = state.end - format::kChunkReserve;
    if (state.cursor + kLargestEventBytes <= state.limit) return true;
  }
  if (file_was_cut(r)) declare_trace_lost();
  if (trace_file_lost()) return false;
  // A thread that filled its chunk gets one of the next size.
  const bool first = state.chunk == nullptr;
  const std::uint64_t old_size = first ? 0 : state.end - reinterpret_cast<std::uintptr_t>(state.chunk);
  const std::size_t old_class = state.chunk_class;
  std::size_t wanted = first ? 0 : std::min(old_class + 1, r.classes - 1);
  const PreparedChunk taken = take_chunk(r, wanted, first, old_size);
  void* chunk = taken.memory;
  if (chunk == nullptr) {
    error = taken.error;
    return false;
  }
  set_incoming_chunk(chunk, taken.size);
  auto* header = static_cast<format::ChunkHeader*>(chunk);
  // A header whose size is gone was cut off and read back as zeros (the file
  // grew again past it): the cut took what this thread or the chunk held.
  // Read through the mapping, so a page past the file's end faults into the
  // guard, which says it.
  if (header->size != taken.size || (state.chunk != nullptr && state.chunk->size != old_size)) {
    declare_trace_lost();
    return false;
  }
  header->thread_index = state.thread_index;
  header->sequence = state.next_sequence++;
  header->tid = system::thread_id();
  header->base_ticks = read_counter();
  header->lost_events = __atomic_exchange_n(&state.lost_pending, 0u, __ATOMIC_RELAXED);
  system::thread_name(header->thread_name);
  __atomic_store_n(&header->magic, format::kChunkMagic, __ATOMIC_RELEASE);
  void* const old = state.chunk;
  const std::uint64_t old_offset = state.chunk_offset;
  const bool hold = under_probe && state.held_chunk == nullptr;
  if (hold) {
    state.held_chunk = state.chunk;
    state.held_offset = old_offset;
    state.held_size = static_cast<std::uint32_t>(old_size);
  }
  const std::size_t new_class = std::max(wanted, class_of(r, taken.size));
  state.chunk_class = static_cast<std::uint16_t>(new_class);
  state.chunk = header;
  state.chunk_offset = taken.offset;
  state.time_limit = header->base_ticks + kTimeHorizon;
  state.end = reinterpret_cast<std::uintptr_t>(chunk) + taken.size;
  state.limit = under_probe ? 0 : state.end - format::kChunkReserve;
  state.cursor = reinterpret_cast<std::uintptr_t>(chunk) + sizeof(format::ChunkHeader);
  set_current_chunk(chunk, taken.size);
  // The switches since the last chunk go first in this one, where a reader
  // finds them without reading the chunk before.
  if (!under_probe) state.cursor = switches::drain(state.switch_ring, state.cursor, state.limit - kLargestEventBytes);
  if (under_probe) {
    // The interrupted probe's stores may still go to the held chunk.
    set_incoming_chunk(state.held_chunk, state.held_size);
  } else {
    renew_bus_guard();
  }
  bool unmap_old = false;
  {
    // Unmapping a populated chunk takes 40-200 µs per MiB (more with more
    // threads, for the TLB shootdowns): a helper does it.
    system::Locked lock(r.mutex);
    if (old != nullptr) {
      --r.holding[old_class];
      if (!hold && (taken.swapped || retire_here_locked(r, old_size))) {
        unmap_old = true;
      } else if (!hold) {
        r.retired.push_back(
            {old, old_offset, static_cast<std::uint32_t>(old_size), static_cast<std::uint32_t>(old_size)});
        r.retired_bytes += old_size;
      }
    } else {
      r.peak_threads = std::max(r.peak_threads, ++r.live_threads);
    }
    ++r.holding[new_class];
    r.wake.broadcast();
    add_pair_locked(r);
  }
  if (unmap_old) system::unmap_file(old, static_cast<std::size_t>(old_size));
  return true;
}

void system::on_thread_end(void* state) {
  if (state == &unserved_thread_state) {
    set_current_thread_state(nullptr);
    return;
  }
  release_thread_state(state);
}

}  // namespace ombrel::runtime
