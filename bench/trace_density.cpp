// Bytes per event of a trace: the chunk headers and every written slot
// (events, definitions, time marks), over the events the reader finds.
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
    std::uint64_t events = 0, with_destination = 0, bytes = 0, chunks = 0;
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<char> chunk;
    for (const auto& thread : trace.threads()) {
      auto stream = trace.events(thread);
      ombrel::trace::Event event;
      while (stream.next(event)) {
        ++events;
        with_destination += ombrel::trace::has_destination(event.kind);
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
    std::printf("events %llu (%.1f%% with a destination), threads %zu, chunks %llu, bytes %llu, bytes/event %.3f\n",
                static_cast<unsigned long long>(events), events ? 100.0 * static_cast<double>(with_destination) / static_cast<double>(events) : 0.0,
                trace.threads().size(), static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(bytes),
                events ? static_cast<double>(bytes) / static_cast<double>(events) : 0.0);
  } catch (const ombrel::trace::TraceError& error) {
    std::fprintf(stderr, "trace_density: error: trace '%s': %s\n", argv[1], error.what());
    return 1;
  }
  return 0;
}
