// Trace headers crafted to break bounds checks: offsets and sizes that wrap
// 64 bits when added or multiplied, counts near 2^32, areas that end one
// record too late. The reader tests expect each to be refused where it is
// wrong; the fuzz target starts from them (tests/profile/fuzz_seeds.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "trace_builder.h"

namespace trace_testing {

struct CraftedHeader {
  const char* name;
  std::string (*make)(TraceBuilder& builder);            // the file's bytes
  std::uint64_t (*offset)(const TraceBuilder& builder);  // where the reader must say it is wrong
  const char* cause;
};

template <typename T>
void poke(std::string& bytes, std::size_t at, T value) {
  std::memcpy(&bytes[at], &value, sizeof value);
}

namespace crafted {

constexpr std::size_t kChunkAreaOffset = offsetof(format::FileHeader, chunk_area_offset);
constexpr std::size_t kChunkSize = offsetof(format::FileHeader, chunk_size);
constexpr std::size_t kCalibrationOffset = offsetof(format::FileHeader, calibration_offset);
constexpr std::size_t kCalibrationCapacity = offsetof(format::FileHeader, calibration_capacity);
constexpr std::size_t kSectionsSize = offsetof(format::FileHeader, sections_size);
constexpr std::size_t kFirstSection = sizeof(format::FileHeader);
constexpr std::uint64_t kPair = sizeof(format::CalibrationPair);

// A trace with one thread's events, so that what opens is also read.
inline std::string with_events(TraceBuilder& b) {
  b.executable("/bin/prog", 0x1000, "ab").pair(1, 1).pair(1000, 500);
  b.chunk(0, 0, 100).define_function(0, 0x40).event(0, 0, 101).event(1, 0, 102);
  return b.bytes();
}

}  // namespace crafted

inline const std::vector<CraftedHeader>& crafted_headers() {
  using namespace crafted;
  static const std::vector<CraftedHeader> cases = {
      // The pairs' end, offset + capacity * 24, wraps to 24: far below the chunk area.
      {"CalibrationEndWrapsPastZero",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint64_t>(s, kCalibrationOffset, ~std::uint64_t{0} - kPair + 1);
         poke<std::uint32_t>(s, kCalibrationCapacity, 2);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kCalibrationOffset; }, "calibration pairs lie outside"},
      // The same with a capacity whose product alone is inside the header limit.
      {"CalibrationEndWrapsIntoTheArea",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint64_t>(s, kCalibrationOffset, ~std::uint64_t{0} - 1000 * kPair + 1 + 200);
         poke<std::uint32_t>(s, kCalibrationCapacity, 1000);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kCalibrationOffset; }, "calibration pairs lie outside"},
      {"CalibrationOffsetFarBeyondTheArea",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint64_t>(s, kCalibrationOffset, std::uint64_t{1} << 62);
         poke<std::uint32_t>(s, kCalibrationCapacity, 0);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kCalibrationOffset; }, "calibration pairs lie outside"},
      {"CalibrationCapacityAllOnes",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint32_t>(s, kCalibrationCapacity, 0xFFFFFFFFu);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kCalibrationOffset; }, "calibration pairs lie outside"},
      // One pair more than fits before the chunk area.
      {"CalibrationOnePairPastTheArea",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         std::uint64_t first = 0;
         std::memcpy(&first, &s[kCalibrationOffset], sizeof first);
         poke<std::uint32_t>(s, kCalibrationCapacity,
                             static_cast<std::uint32_t>((b.chunk_area_offset() - first) / kPair + 1));
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kCalibrationOffset; }, "calibration pairs lie outside"},
      {"SectionsSizeAllOnes",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint32_t>(s, kSectionsSize, 0xFFFFFFFFu);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kSectionsSize; }, "sections run past the chunk area"},
      {"ChunkAreaOffsetWraps",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint64_t>(s, kChunkAreaOffset, ~std::uint64_t{0} - format::kChunkGranule + 1);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kChunkAreaOffset; }, "chunk area offset"},
      // Aligned and within the header limit, but past the end of the file.
      {"ChunkAreaOffsetBeyondTheFile",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint64_t>(s, kChunkAreaOffset, std::uint64_t{64} << 20);
         return s;
       },
       [](const TraceBuilder& b) -> std::uint64_t { return b.bytes().size(); }, "truncated"},
      {"ChunkSizeNearFourGigabytes",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint32_t>(s, kChunkSize, 0xFFFFF000u);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kChunkSize; }, "chunk size 4294963200 out of range"},
      // Every field after the magic and version all ones: the first check to see it speaks.
      {"EveryFieldAllOnes",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         std::memset(&s[kChunkAreaOffset], 0xFF, sizeof(format::FileHeader) - kChunkAreaOffset);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kChunkSize; }, "out of range"},
      // A section's size that, padded to 8, no longer fits 32 bits.
      {"SectionSizeNearFourGigabytes",
       [](TraceBuilder& b) {
         b.section(format::kSectionImport, "");
         auto s = with_events(b);
         poke<std::uint32_t>(s, kFirstSection + 4, 0xFFFFFFF9u);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kFirstSection; }, "runs past the end of the header"},
      // Build id and path sizes whose 32-bit sum wraps to 0.
      {"ModuleNameSizesWrap32Bits",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint32_t>(s, kFirstSection + 8 + 8, 0xFFFFFFFFu);
         poke<std::uint32_t>(s, kFirstSection + 8 + 12, 1);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kFirstSection; }, "run past the record"},
      {"ImportNameSizeAllOnes",
       [](TraceBuilder& b) {
         b.import(0x10, 0x20, "name");
         auto s = with_events(b);
         poke<std::uint32_t>(s, kFirstSection + 8 + 16, 0xFFFFFFFFu);
         return s;
       },
       [](const TraceBuilder&) -> std::uint64_t { return kFirstSection; }, "import name runs past the record"},
      {"ThreadIndexAllOnes",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint32_t>(s, b.chunk_offset(0) + offsetof(format::ChunkHeader, thread_index), 0xFFFFFFFFu);
         return s;
       },
       [](const TraceBuilder& b) { return b.chunk_offset(0) + offsetof(format::ChunkHeader, thread_index); },
       "thread index out of range"},
      // A chunk's own size near 4 GiB, a multiple of a page: the walk to the
      // next chunk would wrap a 32-bit offset.
      {"OwnChunkSizeNearFourGigabytes",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint32_t>(s, b.chunk_offset(0) + offsetof(format::ChunkHeader, size), 0xFFFFF000u);
         return s;
       },
       [](const TraceBuilder& b) { return b.chunk_offset(0) + offsetof(format::ChunkHeader, size); },
       "chunk size 4294963200 out of range"},
      {"ChunkSequenceAllOnes",
       [](TraceBuilder& b) {
         auto s = with_events(b);
         poke<std::uint32_t>(s, b.chunk_offset(0) + offsetof(format::ChunkHeader, sequence), 0xFFFFFFFFu);
         return s;
       },
       [](const TraceBuilder& b) { return b.chunk_offset(0); }, "has no chunk 0 before chunk 4294967295"},
  };
  return cases;
}

}  // namespace trace_testing
