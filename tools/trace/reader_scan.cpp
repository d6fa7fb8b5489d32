// The trace reader's first pass over a chunk: the define records that bind
// ids, and (version 5) where the chunk may be cut, so that a thread's chunks
// can be decoded in parallel. It reads the records through the decoders'
// grammar (trace/records.h) and stops where they would fail.
#include <algorithm>
#include <vector>

#include "probes/trace_format.h"
#include "reader_parts.h"
#include "trace/reader.h"
#include "trace/records.h"

namespace ombrel::trace {

namespace format = trace_format;

namespace {

using parts::load;
using records::Unit;

// Versions 2-4: a define's address is its one head's payload, then its
// tail's word0 as the high half. A slot holds no cut.
void scan_slots(const std::vector<unsigned char>& window, std::size_t length, std::uint64_t at, std::uint32_t& count,
                std::uint32_t& head, ChunkScan& result, bool& damaged) {
  for (std::size_t position = 0; position + format::v4::kSlotSize <= length; position += format::v4::kSlotSize) {
    const auto word0 = load<std::uint32_t>(&window[position]);
    const auto word1 = load<std::uint32_t>(&window[position + 4]);
    const std::uint32_t before = count;
    switch (records::classify_slot(word1)) {
      case Unit::Head:
        if (count == records::kMaxSlotHeads) {
          damaged = true;
          return;
        }
        ++count;
        head = word0;
        continue;
      case Unit::Event:
      case Unit::Empty: count = 0; continue;
      case Unit::Damaged: damaged = true; return;
      case Unit::Long: break;
    }
    count = 0;
    if (records::check_long_slot(word1, before, at + position)) {
      damaged = true;
      return;
    }
    if (records::long_kind(word1) == format::v4::kLongDefine) {
      const std::uint64_t address = std::uint64_t{head} | std::uint64_t{word0} << 32;
      result.definitions.push_back({records::long_argument(word1), {address, 0}});
    }
  }
}

}  // namespace

// Version 5 keeps, as the decoder does, heads counted afresh at each chunk
// and after anything that is not a head, and a Mark pending until an event,
// a Nested record or an empty word; a Time record while one is pending is no
// cut.
ChunkScan Trace::scan(const ThreadInfo& thread, std::size_t chunk, std::uint64_t cut_every) const {
  ChunkScan result;
  auto& found = result.definitions;
  const auto [begin, size] = chunk_extent(thread, chunk);
  std::vector<unsigned char> window(parts::kWindowSize);
  const bool words = parts::reads_words(header_.version);
  std::uint32_t heads[records::kMaxWordHeads] = {};
  std::uint32_t count = 0;
  std::uint32_t slot_head = 0;
  bool mark_pending = false;
  bool damaged = false;
  std::uint64_t events_since_cut = 0;
  for (std::uint64_t at = begin + sizeof(format::ChunkHeader); at < begin + size;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), begin + size - at));
    read_at(at, window.data(), length);
    if (!words) {
      scan_slots(window, length, at, count, slot_head, result, damaged);
      if (damaged) return result;
      at += length;
      continue;
    }
    for (std::size_t position = 0; position + format::kWordSize <= length; position += format::kWordSize) {
      const auto word = load<std::uint32_t>(&window[position]);
      const Unit unit = records::classify_word(word);
      if (unit == Unit::Event) {
        // Nearly every word is an event: a run of them in a loop that does
        // nothing else kept the scan of an 8 MiB chunk from taking as long
        // as its decode.
        std::size_t run_end = position + format::kWordSize;
        while (run_end + format::kWordSize <= length && records::is_event_word(load<std::uint32_t>(&window[run_end]))) {
          run_end += format::kWordSize;
        }
        events_since_cut += (run_end - position) / format::kWordSize;
        count = 0;
        mark_pending = false;
        position = run_end - format::kWordSize;
        continue;
      }
      if (unit == Unit::Head) {
        if (count == records::kMaxWordHeads) return result;
        heads[count++] = word & format::kHeadPayloadMask;
        continue;
      }
      const std::uint32_t before = count;
      count = 0;
      if (unit == Unit::Empty) {
        mark_pending = false;
        continue;
      }
      if (unit == Unit::Damaged || records::check_long_word(word, heads, before, at + position)) return result;
      const std::uint32_t argument = records::long_argument(word);
      switch (records::long_kind(word)) {
        case format::kLongDefineFunction: found.push_back({argument, {records::wide_value(heads), 0}}); break;
        case format::kLongDefinePair:
          found.push_back({kIdCount + argument,
                           {records::wide_value(heads), records::wide_value(heads + format::kWideHeads)}});
          break;
        case format::kLongTime:
          if (cut_every != 0 && events_since_cut >= cut_every && !mark_pending) {
            const std::uint64_t first_head = at + position - format::kWideHeads * format::kWordSize;
            result.cuts.push_back({{chunk, first_head, records::wide_value(heads)}, found.size()});
            events_since_cut = 0;
          }
          break;
        case format::kLongNested:
          ++events_since_cut;
          mark_pending = false;
          break;
        case format::kLongMark: mark_pending = true; break;
      }
    }
    at += length;
  }
  return result;
}

}  // namespace ombrel::trace
