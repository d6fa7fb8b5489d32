// The trace file that the runtime writes and the ombrel tool reads. Layouts
// are fixed, little-endian, and the same for 32-bit and 64-bit programs;
// docs/trace-format.md describes them in words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrel::trace_format {

inline constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'E', 'L', 'T', 'R'};
inline constexpr std::uint32_t kVersion = 4;
// Versions the tools still read: 2 and 3 have one chunk size for the whole
// file (FileHeader::chunk_size) and their chunk headers' `size` is 0.
inline constexpr std::uint32_t kOldestReadVersion = 2;

struct FileHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t pointer_size;       // 4 or 8: the recorded program's
  std::uint64_t chunk_area_offset;  // the first chunk; a multiple of 4096
  std::uint32_t chunk_size;         // the largest chunk, header included (before version 4: every chunk)
  std::uint32_t pid;
  std::uint64_t start_realtime_ns;  // CLOCK_REALTIME when recording began
  std::uint64_t start_monotonic_ns;
  std::uint64_t calibration_offset;  // CalibrationPair[calibration_capacity]
  std::uint32_t calibration_capacity;
  std::uint32_t sections_size;  // the sections follow this header
};
static_assert(sizeof(FileHeader) == 64);

// One reading of the time-stamp counter beside CLOCK_MONOTONIC. `valid` is
// written last, so a pair is either whole or ignored.
struct CalibrationPair {
  std::uint64_t ticks;
  std::uint64_t monotonic_ns;
  std::uint32_t valid;  // kPairValid
  std::uint32_t reserved;
};
static_assert(sizeof(CalibrationPair) == 24);
inline constexpr std::uint32_t kPairValid = 0x52494150;  // "PAIR"

// Sections: a SectionHeader, `size` payload bytes, padding to 8. The list ends
// with a section of tag End.
struct SectionHeader {
  std::uint32_t tag;
  std::uint32_t size;
};
static_assert(sizeof(SectionHeader) == 8);
enum SectionTag : std::uint32_t {
  kSectionEnd = 0,
  kSectionExecutable = 1,  // ModuleRecord: the program itself
  kSectionModule = 2,      // ModuleRecord: a shared object loaded at start
  kSectionImport = 3,      // ImportRecord: one resolved import slot of the program
  kSectionProbeCost = 4,   // ProbeCost[kProbeKinds]: filled at a normal end
  kSectionStop = 5,        // StopRecord: filled when a thread cannot get a chunk
  kSectionSupply = 6,      // SupplyRecord: who made the chunks (version 4)
};
// Followed by build_id_size bytes of build id, then path_size bytes of path.
struct ModuleRecord {
  std::uint64_t load_bias;  // run-time address minus link-time address
  std::uint32_t build_id_size;
  std::uint32_t path_size;
};
static_assert(sizeof(ModuleRecord) == 16);
// Followed by name_size bytes of the imported name.
struct ImportRecord {
  std::uint64_t slot_address;
  std::uint64_t value;  // the slot's content after load-time binding
  std::uint32_t name_size;
  std::uint32_t reserved;
};
static_assert(sizeof(ImportRecord) == 24);

// What one probe call cost the program, measured by the runtime when the
// process ended normally: `ticks` counter ticks for `calls` calls of the probe
// kind at its index. The section is written zeroed at start, so a process that
// was killed leaves it unmeasured; `valid` is written last.
struct ProbeCost {
  std::uint64_t ticks;
  std::uint32_t calls;
  std::uint32_t valid;  // kCostValid
};
static_assert(sizeof(ProbeCost) == 16);
inline constexpr std::uint32_t kCostValid = 0x54534F43;  // "COST"
inline constexpr std::uint32_t kProbeKinds = 7;

// Written zeroed at start and updated in place while the process records.
// `first_stop_ticks` is written last, so a record with it 0 says nothing.
struct StopRecord {
  std::uint64_t first_stop_ticks;      // counter when the first thread had to stop
  std::uint64_t events_without_chunk;  // events of threads that never got a chunk
  std::uint32_t threads_without_chunk;
  std::uint32_t error;  // errno of the first chunk that could not be made
};
static_assert(sizeof(StopRecord) == 24);

// Written zeroed at start and counted up in place while the process records:
// the chunks the runtime's helper threads prepared ahead, and those a thread
// had to make itself because none was ready (each such one costs that thread
// the time to make it, inside whatever it was doing).
struct SupplyRecord {
  std::uint64_t helper_chunks;
  std::uint64_t thread_chunks;
  std::uint64_t thread_first_chunks;  // of thread_chunks: a thread's first chunk
  std::uint32_t helpers;              // helper threads started
  std::uint32_t reserved;
};
static_assert(sizeof(SupplyRecord) == 32);

// Each chunk starts with this header; `magic` is written last, so a chunk
// whose magic is missing has never been used. `size` is written when the
// chunk is added to the file, before any later chunk, so the chunks can be
// walked by their sizes even in a file whose process was killed.
struct ChunkHeader {
  std::uint32_t magic;  // kChunkMagic
  std::uint32_t thread_index;  // 0, 1, ... in the order threads first recorded
  std::uint32_t sequence;      // 0, 1, ... within the thread
  std::uint32_t tid;
  std::uint64_t base_ticks;   // counter value just before the chunk's first event
  std::uint64_t lost_events;  // events of this thread given up, so far
  char thread_name[16];
  // Set in the thread's last chunk when no further chunk could be had: the
  // counter at that moment (0: never stopped) and the cause (an errno value),
  // the cause written first. Events given up after it count in lost_events.
  std::uint64_t stop_ticks;
  std::uint32_t stop_error;
  std::uint32_t size;  // this chunk's bytes, header included; the next chunk follows
};
static_assert(sizeof(ChunkHeader) == 64);
inline constexpr std::uint32_t kChunkMagic = 0x4B4E4843;  // "CHNK"

// Events: 8-byte slots of two little-endian 32-bit words. word1 is written
// last. A slot whose word1 is zero was reserved but never finished, or never
// reserved: it is skipped.
//
//   event  word0 = counter bits 0-31
//          word1 = 1:valid | 3:kind (0-6) | 14:function id | 14:destination id
//   head   word0 = 32 payload bits, word1 = kHeadMark: one part of a long record
//   tail   word0 = 32 payload bits
//          word1 = 1:valid | 3:kind 7 | 4:long kind | 24:argument
//
// A long record is its heads followed by its tail; heads not followed by a
// tail were cut off and are skipped. Long kinds, with their heads' payload:
//   Define (argument: id):  head = address bits 0-31; tail = bits 32-63
//   Time:                   head = counter bits 0-31; tail = bits 32-63
//   Nested (argument: kind): heads = function lo, hi, destination lo, hi,
//                            counter lo; tail = counter hi. A probe that ran
//                            while its thread was inside a probe, with full
//                            values because it could not use the thread's ids.
//   Mark (argument: flags):  no heads; tail's word0 = live activations. Says
//                            more about the event that follows it at once:
//                            flag kMarkAsyncEntry, and for a handler block's
//                            event the activations of its function that were
//                            live (0: not counted).
// Counter bits 32-63 of an event are those of the nearest value to the
// thread's previous counter value (chunk header, Time, Nested or event).
inline constexpr std::uint32_t kSlotSize = 8;
inline constexpr std::uint32_t kValidBit = 0x80000000u;
inline constexpr std::uint32_t kHeadMark = 0x40000000u;
inline constexpr std::uint32_t kKindShift = 28;
inline constexpr std::uint32_t kKindMask = 7;
inline constexpr std::uint32_t kLongKind = 7;
inline constexpr std::uint32_t kIdBits = 14;
inline constexpr std::uint32_t kIdMask = (1u << kIdBits) - 1;
inline constexpr std::uint32_t kFunctionIdShift = 14;
inline constexpr std::uint32_t kLongKindShift = 24;
inline constexpr std::uint32_t kLongKindMask = 15;
inline constexpr std::uint32_t kLongArgumentMask = 0xFFFFFF;
enum LongKind : std::uint32_t { kLongDefine = 0, kLongTime = 1, kLongNested = 2, kLongMark = 3 };
inline constexpr std::uint32_t kNestedHeads = 5;
inline constexpr std::uint32_t kMarkAsyncEntry = 1;  // entered from the signal-return trampoline

constexpr std::uint32_t event_word1(std::uint32_t kind, std::uint32_t function_id, std::uint32_t destination_id) {
  return kValidBit | kind << kKindShift | function_id << kFunctionIdShift | destination_id;
}
constexpr std::uint32_t tail_word1(std::uint32_t long_kind, std::uint32_t argument) {
  return kValidBit | kLongKind << kKindShift | long_kind << kLongKindShift | argument;
}

// Chunk sizes: a multiple of kChunkGranule in this range. A thread's first
// chunk is kFirstChunkSize; a thread that fills its chunk gets one twice as
// large, up to the largest, OMBREL_CHUNK (default kDefaultChunkSize).
inline constexpr std::uint32_t kFirstChunkSize = 1u << 16;
inline constexpr std::uint32_t kDefaultChunkSize = 1u << 23;
inline constexpr std::uint32_t kMinChunkSize = 1u << 16;
inline constexpr std::uint32_t kMaxChunkSize = 1u << 28;
inline constexpr std::uint32_t kChunkGranule = 4096;

// The last bytes of every chunk that ordinary records leave free: a signal
// handler's probe that interrupts a probe finding the chunk full still has
// room for its event (a Nested record and a Mark, 56 bytes), several times
// over, beside the slots the interrupted probe reserved and gave up.
inline constexpr std::uint32_t kChunkReserve = 1024;

}  // namespace ombrel::trace_format
