// The trace reader's decoders: a thread's events, chunk by chunk, a window
// at a time; version 5's words and the slots of versions 2-4. The plain path
// (an event whose ids are bound) is inline in trace/reader.h; everything
// else comes here, read through the grammar in trace/records.h.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "probes/trace_format.h"
#include "reader_parts.h"
#include "trace/reader.h"
#include "trace/records.h"

namespace ombrel::trace {

namespace format = trace_format;

namespace {

using parts::load;
using records::Unit;

[[noreturn]] void fail(const records::Fault& fault) { throw TraceError(fault.offset, fault.cause); }

}  // namespace

// From version 5 the table has two halves of kIdCount entries, functions first and pairs after
// them. Older traces number functions only, so theirs has kV4IdCount entries.
IdTable Trace::undefined_ids() const {
  return IdTable(parts::reads_words(header_.version) ? 2 * kIdCount : kV4IdCount);
}

// Positions hold a chunk index and a file offset, where offset 0 stands for the chunk's beginning.
// An end of chunk 3, offset 0 stops after chunk 2; with a nonzero offset, chunk 3 is read too, up
// to that offset. Both indexes are clamped to the thread's chunks, so a begin past the last one
// gives an empty stream.
EventStream::EventStream(const Trace& trace, const ThreadInfo& thread, StreamPosition begin, StreamPosition end,
                         const IdTable* ids)
    : trace_(&trace),
      thread_(&thread),
      words_(parts::reads_words(trace.header().version)),
      next_chunk_(std::min(begin.chunk, thread.chunk_offsets.size())),
      end_chunk_(std::min(end.offset != 0 ? end.chunk + 1 : end.chunk, thread.chunk_offsets.size())),
      first_chunk_(begin.chunk),
      start_offset_(begin.offset),
      start_ticks_(begin.ticks),
      stop_offset_(end.offset) {
  if (words_) {
    bindings_.assign(2 * kIdCount, Binding{});
    // Ids defined before `begin` are known only through `ids`, since their definitions are not
    // read again. A shorter table leaves the remaining entries as Binding{}.
    if (ids) std::copy_n(ids->begin(), std::min(ids->size(), bindings_.size()), bindings_.begin());
  } else {
    addresses_.assign(kV4IdCount + 1, kUndefinedId);
    if (ids) {
      for (std::size_t i = 0; i < std::min<std::size_t>(ids->size(), kV4IdCount); ++i) addresses_[i] = (*ids)[i].function;
    }
    // The extra entry, one past the last id, reads as address 0 rather than as undefined.
    addresses_[kV4IdCount] = 0;
  }
}

// Moves to the rest of the current chunk, or to the next chunk once this one is used up. Returns
// false when no chunk remains, and does so again on later calls. Bytes short of a unit at a
// window's end are not carried over, so kWindowSize must be a multiple of the word and slot sizes.
bool EventStream::load_next_window() {
  const std::uint64_t window_stop = window_offset_ + window_end_;
  std::size_t start = 0;
  // window_end_ is 0 before the first load, and also after a start exactly at a chunk's end, which
  // gives an empty window.
  if (window_end_ == 0 || window_stop >= chunk_end_) {
    if (next_chunk_ >= end_chunk_) return false;
    const std::size_t chunk = next_chunk_++;
    const auto extent = trace_->chunk_extent(*thread_, chunk);
    const std::uint64_t begin = extent.first, size = extent.second;
    const std::uint64_t first_record = begin + sizeof(format::ChunkHeader);
    const auto inside = [=](std::uint64_t offset) {
      return offset >= first_record && offset <= begin + size && (offset - begin) % format::kWordSize == 0;
    };
    window_offset_ = begin;
    chunk_end_ = begin + size;
    start = sizeof(format::ChunkHeader);
    // The stop lowers chunk_end_ before the start is checked, so a start beyond the stop is
    // refused as well.
    if (chunk + 1 == end_chunk_ && stop_offset_ != 0) {
      if (!inside(stop_offset_)) throw std::out_of_range("stream end outside its chunk");
      chunk_end_ = stop_offset_;
    }
    // A start inside the chunk skips its header, and with it base_ticks, so the caller's ticks
    // become the time base. Leaving `start` at 0 keeps the base_ticks load below from taking
    // records for a header.
    if (chunk == first_chunk_ && start_offset_ != 0) {
      if (!inside(start_offset_) || start_offset_ > chunk_end_) throw std::out_of_range("stream start outside its chunk");
      window_offset_ = start_offset_;
      start = 0;
      previous_ticks_ = start_ticks_;
    }
    // A long record or a Mark does not continue into the next chunk.
    head_count_ = 0;
    mark_pending_ = false;
  } else {
    window_offset_ = window_stop;  // heads carry over: a long record may span two windows
  }
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(parts::kWindowSize, chunk_end_ - window_offset_));
  if (window_.size() < size) window_.resize(size);
  trace_->read_at(window_offset_, window_.data(), size);
  window_end_ = size;
  // Only the bound of the trace's own format is nonzero, so a position checked against the other
  // one finds nothing to decode.
  word_end_ = words_ ? size : 0;
  slot_end_ = words_ ? 0 : size;
  position_ = start;
  if (start != 0) previous_ticks_ = load<format::ChunkHeader>(window_.data()).base_ticks;
  return true;
}

// The single-event call is inline and keeps its state in registers across a
// loop as well as a hand-unrolled copy of its decode did; one decode to keep.
std::size_t EventStream::next(std::span<Event> events) {
  // A count below events.size() means the stream ended. If decoding throws, the count of events
  // already filled is lost to the caller.
  std::size_t filled = 0;
  while (filled < events.size() && next(events[filled])) ++filled;
  return filled;
}

// A Mark applies to the event right after it: an entry's asynchronous flag,
// a handler block's count of live activations.
void EventStream::take_mark(Event& event) {
  if (!mark_pending_) return;
  // The Mark is used up whatever the event's kind, so one before an event of another kind has no
  // effect on later events.
  mark_pending_ = false;
  event.async_entry = event.kind == probes::Kind::Enter && (mark_flags_ & format::kMarkAsyncEntry) != 0;
  event.live_activations = event.kind == probes::Kind::CatchOrFinally ? mark_live_activations_ : 0;
}

bool EventStream::next_slow(Event& event) { return words_ ? next_word_slow(event) : next_slot_slow(event); }

// Each pass loads a window, returns an event or consumes one word. Heads gather in heads_ until a
// long word closes the record; definitions, times and Marks only change state, and the loop goes
// on.
bool EventStream::next_word_slow(Event& event) {
  static_assert(sizeof heads_ == records::kMaxWordHeads * sizeof heads_[0]);
  for (;;) {
    if (position_ + format::kWordSize > window_end_) {
      if (!load_next_window()) return false;
      continue;
    }
    // The code below depends on a refused word leaving position_ where it was, as it reads that
    // same word again.
    if (decode_word(event)) {
      head_count_ = 0;  // heads before an event were cut off
      take_mark(event);
      return true;
    }
    const std::uint64_t offset = window_offset_ + position_;
    const auto word = load<std::uint32_t>(&window_[position_]);
    position_ += format::kWordSize;
    switch (records::classify_word(word)) {
      case Unit::Empty:
        head_count_ = 0;  // reserved and never finished: whatever it began is cut off
        mark_pending_ = false;
        continue;
      case Unit::Damaged: throw TraceError(offset, "word is not a record");
      case Unit::Head:
        if (head_count_ == records::kMaxWordHeads) throw TraceError(offset, "too many parts of a long record");
        heads_[head_count_++] = word & format::kHeadPayloadMask;
        continue;
      case Unit::Event: {
        // decode_word refused it, so its id is undefined.
        const std::uint32_t kind = word >> format::kKindShift & format::kKindMask;
        const std::uint32_t id = word >> format::kIdShift & format::kIdMask;
        throw TraceError(offset, std::string("event names ") + (format::kind_names_pair(kind) ? "pair" : "function") +
                                     " id " + std::to_string(id) + ", which is not defined");
      }
      case Unit::Long: break;
    }
    // This check must come before the switch, which indexes bindings_ and reads heads_ with no
    // bounds tests of its own.
    if (const auto fault = records::check_long_word(word, heads_, head_count_, offset)) fail(*fault);
    // Only the count is reset; the values in heads_ are still read below.
    head_count_ = 0;
    const std::uint32_t argument = records::long_argument(word);
    switch (records::long_kind(word)) {
      case format::kLongDefineFunction: bindings_[argument] = {records::wide_value(heads_), 0}; break;
      case format::kLongDefinePair:
        // Pairs live in the upper half: pair id 5 is entry kIdCount + 5. A later definition of the
        // same id replaces the earlier one.
        bindings_[kIdCount + argument] = {records::wide_value(heads_), records::wide_value(heads_ + format::kWideHeads)};
        break;
      case format::kLongTime: previous_ticks_ = records::wide_value(heads_); break;
      case format::kLongNested:
        // The counter base stays: the probe this one interrupted may have
        // read the counter before it.
        event = Event{};
        event.kind = static_cast<probes::Kind>(argument);
        event.function = records::wide_value(heads_);
        // The destination's heads keep their place even for a kind without one, so the ticks are
        // always the third wide value.
        event.destination = has_destination(event.kind) ? records::wide_value(heads_ + format::kWideHeads) : 0;
        event.ticks = records::wide_value(heads_ + 2 * format::kWideHeads);
        event.nested = true;
        event.offset = offset;
        take_mark(event);
        return true;
      case format::kLongMark:
        // The Mark stays pending across time and definition records until an event takes it, an
        // empty word or a new chunk drops it, or another Mark replaces it.
        mark_pending_ = true;
        mark_flags_ = argument;
        mark_live_activations_ = static_cast<std::uint32_t>(records::wide_value(heads_));
        break;
    }
  }
}

// The same loop as for words, over slots of two words: word1 says what the slot is, and word0
// carries a full 32 bits of payload.
bool EventStream::next_slot_slow(Event& event) {
  namespace v4 = format::v4;
  for (;;) {
    if (position_ + v4::kSlotSize > window_end_) {
      if (!load_next_window()) return false;
      continue;
    }
    if (decode_slot(event)) {
      head_count_ = 0;  // heads before an event were cut off
      take_mark(event);
      return true;
    }
    const std::uint64_t offset = window_offset_ + position_;
    const auto word0 = load<std::uint32_t>(&window_[position_]);
    const auto word1 = load<std::uint32_t>(&window_[position_ + 4]);
    position_ += v4::kSlotSize;
    switch (records::classify_slot(word1)) {
      case Unit::Empty:
        head_count_ = 0;  // reserved and never finished: whatever it began is cut off
        mark_pending_ = false;
        continue;
      case Unit::Head:
        if (head_count_ == records::kMaxSlotHeads) throw TraceError(offset, "too many parts of a long record");
        heads_[head_count_++] = word0;
        continue;
      case Unit::Damaged: throw TraceError(offset, "slot is not a record");
      case Unit::Event: {
        // decode_slot refused it, so an id is undefined.
        const std::uint32_t function_id = word1 >> v4::kFunctionIdShift & v4::kIdMask;
        const std::uint32_t destination_id = word1 & v4::kIdMask;
        // The function id is tested first, so the destination is blamed only when the function is
        // defined.
        if (addresses_[function_id] == kUndefinedId) {
          throw TraceError(offset, "event names function id " + std::to_string(function_id) + ", which is not defined");
        }
        throw TraceError(offset, "event names destination id " + std::to_string(destination_id) + ", which is not defined");
      }
      case Unit::Long: break;
    }
    if (const auto fault = records::check_long_slot(word1, head_count_, offset)) fail(*fault);
    head_count_ = 0;
    const std::uint32_t argument = records::long_argument(word1);
    // The low half comes from a head and the high half from the closing slot itself: head 0x1000
    // with word0 0x7f00 gives 0x7f0000001000.
    const auto wide = [&](std::size_t head) { return std::uint64_t{heads_[head]} | std::uint64_t{word0} << 32; };
    switch (records::long_kind(word1)) {
      case v4::kLongDefine: addresses_[argument] = wide(0); break;
      case format::kLongTime: previous_ticks_ = wide(0); break;
      case format::kLongNested:
        event = Event{};
        event.kind = static_cast<probes::Kind>(argument);
        event.function = std::uint64_t{heads_[0]} | std::uint64_t{heads_[1]} << 32;
        event.destination = has_destination(event.kind) ? (std::uint64_t{heads_[2]} | std::uint64_t{heads_[3]} << 32) : 0;
        // Unlike in the word format, a nested event here also moves the time base for the events
        // after it.
        event.ticks = previous_ticks_ = wide(4);
        event.nested = true;
        event.offset = offset;
        take_mark(event);
        return true;
      case format::kLongMark:
        mark_pending_ = true;
        mark_flags_ = argument;
        mark_live_activations_ = word0;
        break;
    }
  }
}

}  // namespace ombrel::trace
