// The trace file that the runtime writes and the ombrel tool reads. Layouts
// are fixed, little-endian, and the same for 32-bit and 64-bit programs;
// docs/trace-format.md describes them in words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrel::trace_format {

inline constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'E', 'L', 'T', 'R'};
inline constexpr std::uint32_t kVersion = 6;
// Versions the tools still read: 2 and 3 have one chunk size for the whole
// file (FileHeader::chunk_size) and their chunk headers' `size` is 0; 2-4
// hold their records in 8-byte slots (namespace v4 below).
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
  kSectionFork = 7,        // ForkRecord: the process is a child of fork
  kSectionSwitches = 10,   // SwitchRecord: whether the Off records were kept, and their count
  kSectionFilter = 11,     // FilterRecord and its patterns: what was left out (control_format.h)
  kSectionControl = 12,    // ControlLog: starts, stops and marks (control_format.h)
  kSectionDropped = 13,    // DroppedLog: short calls taken back, per function (control_format.h)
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

// In a child of fork's trace: the parent's pid, and the thread that called
// fork, the child's one thread then, which goes on inside the functions it
// had entered before: its first events may close or go on in frames it
// never entered in this trace.
struct ForkRecord {
  std::uint32_t parent_pid;
  std::uint32_t forked_tid;  // that thread's tid in the child
};
static_assert(sizeof(ForkRecord) == 8);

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

// Written at start and counted up in place: whether the threads' times off
// the processor are in the trace (the Off records), and how complete they
// are. `state` says why not where they are not; `error` is the errno of the
// first refusal.
struct SwitchRecord {
  std::uint32_t state;  // SwitchState
  std::uint32_t error;
  std::uint64_t spans;            // Off records written
  std::uint64_t lost;             // switches the kernel could not keep (its buffer was full)
  std::uint32_t threads;          // threads whose switches were recorded
  std::uint32_t refused_threads;  // threads whose switches could not be recorded
};
static_assert(sizeof(SwitchRecord) == 32);
enum SwitchState : std::uint32_t {
  kSwitchesOff = 0,          // not asked for (OMBREL_SWITCHES=0)
  kSwitchesRecorded = 1,
  kSwitchesRefused = 2,      // the system refused them to this process
  kSwitchesUnsupported = 3,  // the system has no way to give them
};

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

// Records: a stream of little-endian 32-bit words after the chunk header,
// each of which says what it is by its top bits. A record is written last
// word last, and x86 keeps stores in order, so a record whose last word is
// there (also after the process was killed) is whole.
//
//   0                   empty: never written, or reserved and not finished;
//                       skipped, and it cuts off whatever began before it
//   01 | 30:payload     head: one part of a long record
//   1 | 3:kind 0-6 | 12:id | 16:counter bits 0-15
//                       event; kinds 2 and 4 (a call that leaves, a tail
//                       jump) name a pair id, the others a function id
//   1 | 3:7 | 4:long kind | 24:argument
//                       tail: ends a long record, whose heads come before
//   00 | nonzero        not a record: corruption
//
// A 64-bit value in heads takes three: bits 0-29, 30-59, then 60-63. Long
// kinds, with their heads:
//   DefineFunction (argument: id): the function's address
//   Time:                          the counter
//   Nested (argument: kind):       function, destination, counter. A probe
//                                  that ran while its thread was inside a
//                                  probe, with full values because it could
//                                  not use the thread's ids
//   Mark (argument: flags):        live activations. Says more about the
//                                  event that follows it at once: flag
//                                  kMarkAsyncEntry, and for a handler block's
//                                  event the activations of its function that
//                                  were live (0: not counted)
//   DefinePair (argument: id):     the function's address, then the
//                                  destination's
//   Off (argument: flags):         CLOCK_MONOTONIC ns when the thread left
//                                  the processor, then when it was back.
//                                  Written some time after, at the start of
//                                  a chunk or in a thread's last chunk:
//                                  the counter base stays
// Function ids and pair ids are separate: an event's kind says which it is.
// Heads followed by anything but a tail were cut off and are skipped.
//
// Counter bits 16-63 of an event are those of the nearest value to the
// thread's previous counter value: the chunk header's base_ticks, the last
// Time record or the last event. Nested records leave it alone: the probe
// they interrupted may have read the counter before them.
inline constexpr std::uint32_t kWordSize = 4;
inline constexpr std::uint32_t kEventBit = 0x80000000u;  // events and tails
inline constexpr std::uint32_t kHeadBit = 0x40000000u;   // with kEventBit clear
inline constexpr std::uint32_t kHeadPayloadBits = 30;
inline constexpr std::uint32_t kHeadPayloadMask = (1u << kHeadPayloadBits) - 1;
inline constexpr std::uint32_t kWideHeads = 3;
inline constexpr std::uint32_t kKindShift = 28;
inline constexpr std::uint32_t kKindMask = 7;
inline constexpr std::uint32_t kLongKind = 7;
inline constexpr std::uint32_t kIdBits = 12;
inline constexpr std::uint32_t kIdCount = 1u << kIdBits;
inline constexpr std::uint32_t kIdShift = 16;
inline constexpr std::uint32_t kIdMask = kIdCount - 1;
inline constexpr std::uint32_t kTicksBits = 16;
inline constexpr std::uint32_t kTicksMask = (1u << kTicksBits) - 1;
inline constexpr std::uint32_t kLongKindShift = 24;
inline constexpr std::uint32_t kLongKindMask = 15;
inline constexpr std::uint32_t kLongArgumentMask = 0xFFFFFF;
enum LongKind : std::uint32_t {
  kLongDefineFunction = 0,
  kLongTime = 1,
  kLongNested = 2,
  kLongMark = 3,
  kLongDefinePair = 4,
  kLongOff = 5,
};
inline constexpr std::uint32_t kNestedHeads = 3 * kWideHeads;
inline constexpr std::uint32_t kMarkAsyncEntry = 1;  // entered from the signal-return trampoline
inline constexpr std::uint32_t kOffHeads = 2 * kWideHeads;
inline constexpr std::uint32_t kOffPreempted = 1;  // it left runnable (preempted), not waiting
constexpr bool kind_names_pair(std::uint32_t kind) { return kind == 2 || kind == 4; }
constexpr std::uint32_t event_word(std::uint32_t kind, std::uint32_t id, std::uint32_t ticks) {
  return kEventBit | kind << kKindShift | id << kIdShift | (ticks & kTicksMask);
}
constexpr std::uint32_t head_word(std::uint32_t payload) { return kHeadBit | (payload & kHeadPayloadMask); }
constexpr std::uint32_t tail_word(std::uint32_t long_kind, std::uint32_t argument) {
  return kEventBit | kLongKind << kKindShift | long_kind << kLongKindShift | argument;
}

// Versions 2-4, which the tools still read: 8-byte slots of two words, word1
// written last; a slot whose word1 is zero is empty.
//
//   event  word0 = counter bits 0-31
//          word1 = 1:valid | 3:kind (0-6) | 14:function id | 14:destination id
//   head   word0 = 32 payload bits, word1 = kHeadMark
//   tail   word0 = 32 payload bits
//          word1 = 1:valid | 3:kind 7 | 4:long kind | 24:argument
//
// Long kinds: Define (argument: id; one head, the address's low half, and
// the tail's word0 the high half), Time (the same for the counter), Nested
// (heads: function lo, hi, destination lo, hi, counter lo; tail: counter
// hi), Mark (no heads; the tail's word0: live activations). Counter bits
// 32-63 of an event: those of the nearest value to the thread's previous
// counter value (chunk header, Time, Nested or event).
namespace v4 {
inline constexpr std::uint32_t kSlotSize = 8;
inline constexpr std::uint32_t kValidBit = 0x80000000u;
inline constexpr std::uint32_t kHeadMark = 0x40000000u;
inline constexpr std::uint32_t kIdBits = 14;
inline constexpr std::uint32_t kIdMask = (1u << kIdBits) - 1;
inline constexpr std::uint32_t kFunctionIdShift = 14;
inline constexpr std::uint32_t kLongDefine = 0;
inline constexpr std::uint32_t kNestedHeads = 5;
constexpr std::uint32_t event_word1(std::uint32_t kind, std::uint32_t function_id, std::uint32_t destination_id) {
  return kValidBit | kind << kKindShift | function_id << kFunctionIdShift | destination_id;
}
constexpr std::uint32_t tail_word1(std::uint32_t long_kind, std::uint32_t argument) {
  return kValidBit | kLongKind << kKindShift | long_kind << kLongKindShift | argument;
}
}  // namespace v4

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
