// Bytes per event of a trace: the chunk headers and every written slot
// (events, definitions, time marks), over the events the reader finds.
//
// Beside it, what the same events would take in a shorter encoding: a
// 4-byte slot for the kinds that name one id (16 bits of counter beside
// valid bit, kind and a 12-bit id), the 8-byte slot for those with a
// destination, and a 16-byte time mark wherever a thread's counter leaves
// the 65,536-tick window of its previous event. Headers and definitions as
// they are. And the same with every event in 4 bytes, as if a function and
// its destination together had one id.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "probes/trace_format.h"
#include "trace/reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trace_density TRACE\n");
    return 2;
  }
  namespace format = ombrel::trace_format;
  try {
    const auto trace = ombrel::trace::Trace::open(argv[1]);
    std::uint64_t events = 0, with_destination = 0, bytes = 0, chunks = 0, windows = 0;
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<char> chunk;
    for (const auto& thread : trace.threads()) {
      auto stream = trace.events(thread);
      ombrel::trace::Event event;
      std::uint64_t window = ~std::uint64_t{0};
      while (stream.next(event)) {
        ++events;
        with_destination += ombrel::trace::has_destination(event.kind);
        windows += (event.ticks >> 16) != window;
        window = event.ticks >> 16;
      }
      for (std::size_t i = 0; i < thread.chunk_offsets.size(); ++i) {
        chunk.resize(thread.chunk_sizes[i]);
        file.seekg(static_cast<std::streamoff>(thread.chunk_offsets[i]));
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        ++chunks;
        bytes += sizeof(format::ChunkHeader);
        for (std::size_t at = sizeof(format::ChunkHeader); at + 8 <= chunk.size(); at += 8) {
          std::uint32_t word1;
          std::memcpy(&word1, &chunk[at + 4], 4);
          if (word1 != 0) bytes += 8;
        }
      }
    }
    const std::uint64_t overhead = bytes - 8 * events;  // headers, definitions, time marks
    const std::uint64_t short_bytes = overhead + 8 * with_destination + 4 * (events - with_destination) + 16 * windows;
    const std::uint64_t all_short_bytes = overhead + 4 * events + 16 * windows;
    const auto per_event = [&](std::uint64_t total) {
      return events ? static_cast<double>(total) / static_cast<double>(events) : 0.0;
    };
    std::printf("events %llu (%.1f%% with a destination), threads %zu, chunks %llu, bytes %llu, bytes/event %.3f, "
                "short-event estimate %.3f, all-short %.3f (%llu counter windows)\n",
                static_cast<unsigned long long>(events), events ? 100.0 * static_cast<double>(with_destination) / static_cast<double>(events) : 0.0,
                trace.threads().size(), static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(bytes),
                per_event(bytes), per_event(short_bytes), per_event(all_short_bytes), static_cast<unsigned long long>(windows));
  } catch (const ombrel::trace::TraceError& error) {
    std::fprintf(stderr, "trace_density: error: trace '%s': %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
