// The chunk pool: chunks added at the file's end, zeroed, mapped and kept
// ready by class (chunk_classes.h), handed to threads, and retired when
// they are done with. Functions named _locked want the recorder's mutex
// held; the others take it themselves, or need it not.
#pragma once

#include <cstdint>

#include "recorder.h"

namespace ombrel::runtime {

// Whether someone cut the file and it has grown again since.
bool file_was_cut(Recorder& r);
void raise_floor(Recorder& r, std::uint64_t end);
void lower_floor_locked(Recorder& r, std::uint64_t end);

// A new chunk's header at the file's end; false with errno set.
bool add_chunk_locked(Recorder& r, std::uint32_t size, std::uint64_t& offset);
// An added chunk zeroed, mapped and populated; nullptr with errno set.
void* map_chunk(Recorder& r, std::uint64_t offset, std::uint32_t size);
void chunk_failed_locked(Recorder& r, std::uint64_t offset, std::uint32_t size, int error);
void report_short_locked(Recorder& r);

// A chunk for a thread that wants class `wanted` (lowered to what it gets
// to keep to its share); `giving_back`: the size of the chunk it filled, 0
// for its first.
PreparedChunk take_chunk(Recorder& r, std::size_t& wanted, bool first, std::uint64_t giving_back);

bool release_unused_part(Recorder& r, const RetiredChunk& chunk);
void space_returned_locked(Recorder& r);
bool room_to_map(Recorder& r);
void retire_held_locked(Recorder& r, ThreadState& state);
bool retire_here_locked(const Recorder& r, std::uint64_t size);

void prepare_first_chunks(Recorder& r);

}  // namespace ombrel::runtime
