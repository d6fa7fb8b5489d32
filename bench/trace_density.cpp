// Bytes per event of a trace, measured: every chunk's records walked and
// their bytes split by what they are (events, Time records, defines, marks
// and nested records, chunk headers), beside what the chunks leave unused
// (empty words, records cut off, the free end of each chunk). Bytes per
// event counts the headers and the records, not the unused bytes.
//
// Also how many Time records the counter's low bits in each event needed,
// beside how many events lie further from their thread's previous event
// than those bits reach: what a writer that knew every gap would need.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "probes/trace_format.h"
#include "trace/reader.h"

namespace {

namespace format = ombrel::trace_format;

struct Split {
  std::uint64_t events = 0, time = 0, defines = 0, marks_nested = 0, headers = 0, unused = 0;
  std::uint64_t time_records = 0;
};

// The records of one chunk's bytes after its header, in version 5 words.
void split_words(const std::vector<char>& chunk, Split& split) {
  std::uint64_t heads = 0;
  for (std::size_t at = sizeof(format::ChunkHeader); at + format::kWordSize <= chunk.size(); at += format::kWordSize) {
    std::uint32_t word;
    std::memcpy(&word, &chunk[at], sizeof word);
    if ((word & (format::kEventBit | format::kHeadBit)) == format::kHeadBit) {
      ++heads;
      continue;
    }
    const std::uint64_t cut_off = heads * format::kWordSize;
    heads = 0;
    if ((word & format::kEventBit) == 0) {  // empty (the reader refused anything else)
      split.unused += cut_off + format::kWordSize;
      continue;
    }
    const std::uint32_t kind = word >> format::kKindShift & format::kKindMask;
    if (kind != format::kLongKind) {
      split.unused += cut_off;
      split.events += format::kWordSize;
      continue;
    }
    const std::uint64_t bytes = cut_off + format::kWordSize;
    switch (word >> format::kLongKindShift & format::kLongKindMask) {
      case format::kLongTime:
        split.time += bytes;
        ++split.time_records;
        break;
      case format::kLongDefineFunction:
      case format::kLongDefinePair: split.defines += bytes; break;
      default: split.marks_nested += bytes; break;
    }
  }
  split.unused += heads * format::kWordSize;
}

// The same for the 8-byte slots of versions 2-4.
void split_slots(const std::vector<char>& chunk, Split& split) {
  std::uint64_t heads = 0;
  for (std::size_t at = sizeof(format::ChunkHeader); at + format::v4::kSlotSize <= chunk.size(); at += format::v4::kSlotSize) {
    std::uint32_t word1;
    std::memcpy(&word1, &chunk[at + 4], sizeof word1);
    if (word1 == format::v4::kHeadMark) {
      ++heads;
      continue;
    }
    const std::uint64_t cut_off = heads * format::v4::kSlotSize;
    heads = 0;
    if (word1 == 0) {
      split.unused += cut_off + format::v4::kSlotSize;
      continue;
    }
    const std::uint32_t kind = word1 >> format::kKindShift & format::kKindMask;
    if (kind != format::kLongKind) {
      split.unused += cut_off;
      split.events += format::v4::kSlotSize;
      continue;
    }
    const std::uint64_t bytes = cut_off + format::v4::kSlotSize;
    switch (word1 >> format::kLongKindShift & format::kLongKindMask) {
      case format::kLongTime:
        split.time += bytes;
        ++split.time_records;
        break;
      case format::v4::kLongDefine: split.defines += bytes; break;
      default: split.marks_nested += bytes; break;
    }
  }
  split.unused += heads * format::v4::kSlotSize;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trace_density TRACE\n");
    return 2;
  }
  try {
    const auto trace = ombrel::trace::Trace::open(argv[1]);
    const bool words = trace.header().version >= 5;
    const std::uint64_t reach = std::uint64_t{1} << (words ? format::kTicksBits - 1 : 31);
    std::uint64_t events = 0, with_destination = 0, chunks = 0, far_steps = 0;
    Split split;
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<char> chunk;
    for (const auto& thread : trace.threads()) {
      auto stream = trace.events(thread);
      ombrel::trace::Event event;
      bool first = true;
      std::uint64_t previous = 0;
      while (stream.next(event)) {
        ++events;
        with_destination += ombrel::probes::has_destination(event.kind);
        if (event.nested) continue;
        far_steps += !first && event.ticks - previous + reach >= 2 * reach;
        first = false;
        previous = event.ticks;
      }
      for (std::size_t i = 0; i < thread.chunk_offsets.size(); ++i) {
        chunk.resize(thread.chunk_sizes[i]);
        file.seekg(static_cast<std::streamoff>(thread.chunk_offsets[i]));
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        ++chunks;
        split.headers += sizeof(format::ChunkHeader);
        if (words) {
          split_words(chunk, split);
        } else {
          split_slots(chunk, split);
        }
      }
    }
    const std::uint64_t bytes = split.events + split.time + split.defines + split.marks_nested + split.headers;
    const auto per_event = [&](std::uint64_t total) {
      return events ? static_cast<double>(total) / static_cast<double>(events) : 0.0;
    };
    std::printf("events %llu (%.1f%% with a destination), threads %zu, chunks %llu, format %u, bytes %llu, "
                "bytes/event %.3f: events %.4f time %.4f defines %.4f marks/nested %.4f headers %.4f; "
                "unused %llu bytes (%.3f/event); time records %llu (%llu steps beyond the counter bits)\n",
                static_cast<unsigned long long>(events),
                events ? 100.0 * static_cast<double>(with_destination) / static_cast<double>(events) : 0.0,
                trace.threads().size(), static_cast<unsigned long long>(chunks), trace.header().version,
                static_cast<unsigned long long>(bytes), per_event(bytes), per_event(split.events), per_event(split.time),
                per_event(split.defines), per_event(split.marks_nested), per_event(split.headers),
                static_cast<unsigned long long>(split.unused), per_event(split.unused),
                static_cast<unsigned long long>(split.time_records), static_cast<unsigned long long>(far_steps));
  } catch (const ombrel::trace::TraceError& error) {
    std::fprintf(stderr, "trace_density: error: trace '%s': %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
