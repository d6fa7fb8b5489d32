// Reading a trace written by libOmbrel110.so. The file is untrusted input:
// everything is bounds-checked, and a corrupt trace throws TraceError naming
// the file offset, never reads out of bounds. A trace cut short while it was
// recorded (Trace::cut_short) is read up to the cut.
//
//   auto trace = ombrel::trace::Trace::open("ombrel-1234.trace");
//   for (const auto& thread : trace.threads()) {
//     auto events = trace.events(thread);
//     ombrel::trace::Event event;
//     while (events.next(event)) { ... trace.seconds_since_start(event.ticks) ... }
//   }
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probes/probe_kinds.h"
#include "probes/trace_format.h"
#include "trace/off_cpu.h"
#include "trace/records.h"
#include "trace/control.h"

namespace ombrel::trace {

struct Event {
  probes::Kind kind{};
  std::uint64_t function = 0;     // run-time address
  std::uint64_t destination = 0;  // run-time address; 0 where the kind has none
  std::uint64_t ticks = 0;        // time-stamp counter
  bool nested = false;            // recorded by a probe that interrupted another (a signal handler's)
  // On Enter: the function was entered asynchronously (a signal
  // handler's frame, or code it calls), so it may stand between any two
  // events of its thread rather than after a call that leads to it.
  bool async_entry = false;
  // On CatchOrFinally: how many activations of `function` were live on
  // the thread's stack when the handler block ran, counted by the runtime
  // (1: the innermost only); 0 when the trace does not say.
  std::uint32_t live_activations = 0;
  std::uint64_t offset = 0;       // where in the file
};

struct Module {
  std::string path;
  std::uint64_t load_bias = 0;  // run-time address minus link-time address
  std::string build_id;         // lower-case hex; empty when the object has none
};

struct ImportSlot {
  std::uint64_t slot_address = 0;  // run-time address of the program's slot
  std::uint64_t value = 0;         // the address the loader put there
  std::string name;                // the imported symbol
};

struct CalibrationPair {
  std::uint64_t ticks = 0;
  std::uint64_t monotonic_ns = 0;
};

// Counter ticks to CLOCK_MONOTONIC, from the first and last of the pairs the
// runtime took. With fewer than two distinct pairs it is uncalibrated, and
// says so rather than guess a frequency.
class Calibration {
 public:
  explicit Calibration(std::vector<CalibrationPair> pairs);
  bool calibrated() const { return calibrated_; }
  double ticks_per_ns() const { return ticks_per_ns_; }
  const std::vector<CalibrationPair>& pairs() const { return pairs_; }
  // CLOCK_MONOTONIC nanoseconds at `ticks`; nothing when uncalibrated.
  std::optional<double> monotonic_ns(std::uint64_t ticks) const;

 private:
  std::vector<CalibrationPair> pairs_;
  bool calibrated_ = false;
  double ticks_per_ns_ = 0;
};

// What one call of a probe kind cost the recorded program, in counter ticks,
// as the runtime measured it at a normal end.
struct ProbeCost {
  std::uint64_t ticks = 0;
  std::uint32_t calls = 0;
};

struct ThreadInfo {
  std::uint32_t index = 0;  // 0, 1, ... in the order the threads first recorded
  std::uint32_t tid = 0;
  std::string name;         // the thread's name (comm) as it ended, or as its last chunk began
  std::string first_name;   // its name at its first event: for a new thread, its creator's
  std::uint64_t lost_events = 0;  // given up by the runtime (see docs/trace-format.md)
  std::vector<std::uint64_t> chunk_offsets;  // in order
  std::vector<std::uint32_t> chunk_sizes;    // bytes of each, header included, beside chunk_offsets
  // When the runtime could give the thread no further chunk (a full file
  // system): the counter then, and the cause (an errno value). Its events
  // after that count in lost_events. 0 and 0 when it recorded to the end.
  std::uint64_t stop_ticks = 0;
  std::uint32_t stop_error = 0;
  // Its events end at the cut of a trace cut short: its last chunk here
  // runs into the cut, or a chunk of it is missing after it.
  bool cut_short = false;
  // It began inside functions it entered before its first event (the
  // thread that called fork, in the child's trace): its events may close
  // or go on in frames the trace never saw open.
  bool starts_inside = false;
};

// The file header's stop record: when the first thread had to stop for want
// of a chunk, why, and the threads that never got one. Empty when no thread
// stopped.
struct RecordingStop {
  std::uint64_t first_ticks = 0;
  std::uint32_t error = 0;  // errno of the first chunk that could not be made
  std::uint32_t threads_without_chunk = 0;
  std::uint64_t events_without_chunk = 0;
};

// The file header's supply record (version 4): how many chunks the runtime's
// helpers prepared and how many threads made themselves.
struct ChunkSupply {
  std::uint64_t helper_chunks = 0;
  std::uint64_t thread_chunks = 0;
  std::uint64_t thread_first_chunks = 0;
  std::uint32_t helpers = 0;
};

// The fork section of a child of fork's trace: its parent, and its thread
// that forked (its tid in the child).
struct ForkOrigin {
  std::uint32_t parent_pid = 0;
  std::uint32_t forked_tid = 0;
};

struct Header {
  std::uint32_t version = 0;
  std::uint32_t pointer_size = 0;  // 4 or 8
  std::uint32_t pid = 0;
  std::uint32_t chunk_size = 0;  // the largest chunk's bytes (before version 4: every chunk's)
  std::uint64_t start_realtime_ns = 0;
  std::uint64_t start_monotonic_ns = 0;
  Module executable;
  std::vector<Module> modules;  // shared objects loaded at start
  std::vector<ImportSlot> imports;
  // By probe kind, all seven; empty when the process did not end normally
  // (killed, _exit) and so never measured them.
  std::vector<ProbeCost> probe_costs;
  std::optional<RecordingStop> stop;
  std::optional<ChunkSupply> supply;  // from version 4
  std::optional<ForkOrigin> fork;     // a child of fork's trace
  std::optional<SwitchRecording> switches;  // from version 6
  std::optional<RecordingFilter> filter;  // set when recorded with a filter setting
  RecordingControl control;               // starts, stops and marks
  std::optional<DroppedTable> dropped;    // with a minimum time
};

// Where a trace cut short (a truncate, another writer, while the runtime
// recorded) stops being readable, and what the reader found there. The
// chunks before it are read; a thread's chunks end at the first one the cut
// took.
struct CutShort {
  std::uint64_t offset = 0;
  std::string cause;  // "the file ends inside a chunk", ...
};

struct TraceError : std::runtime_error {
  TraceError(std::uint64_t at, const std::string& cause);
  std::uint64_t offset;
};

class Trace;

// What a thread's define records have bound, by slot: the state that carries
// from one chunk of a thread to the next. Version 5 names functions and
// pairs (a function with the destination it leaves for) in two id spaces:
// function id i is slot i, pair id i slot kIdCount + i. Versions 2-4 have
// one space of addresses, destination == 0 in every slot. An undefined
// slot's function is kUndefinedId.
inline constexpr std::uint32_t kIdCount = trace_format::kIdCount;
inline constexpr std::uint32_t kV4IdCount = trace_format::v4::kIdMask + 1;
inline constexpr std::uint64_t kUndefinedId = ~std::uint64_t{0};
struct Binding {
  std::uint64_t function = kUndefinedId;
  std::uint64_t destination = 0;
};
using IdTable = std::vector<Binding>;  // Trace::undefined_ids().size() entries

// A define record that takes effect in a chunk, as the event decoder would
// apply it: table[slot] = binding.
struct Definition {
  std::uint32_t slot = 0;
  Binding binding;
};

// A place in a thread's chunks: chunk `chunk` from file offset `offset`, or
// from its first record when `offset` is 0. An offset is that of a cut (see
// Cut), where the decoder's state is the id table alone; `ticks` is the
// counter base there.
struct StreamPosition {
  std::size_t chunk = 0;
  std::uint64_t offset = 0;
  std::uint64_t ticks = 0;
};

// Where a stream of version 5 may be cut inside a chunk: the first head of a
// whole Time record with nothing pending before it (no heads, no Mark), so
// that a stream started there needs only the ids bound before it.
struct Cut {
  StreamPosition at;
  std::size_t definitions_before = 0;  // of the chunk's definitions, those that precede it
};

// The first pass over one chunk: its define records, and the cuts it offers.
struct ChunkScan {
  std::vector<Definition> definitions;
  std::vector<Cut> cuts;  // in order
};

// One thread's events, in the order they were recorded, read a window of a
// chunk at a time. It refers to its Trace, which must stay alive and where it
// is while the stream is used.
class EventStream {
 public:
  // False at the end; throws TraceError on a corrupt record.
  bool next(Event& event);
  // Fills up to `events.size()` events; fewer only at the end (0 once there
  // is none left). Throws TraceError on a corrupt record, after which the
  // events already in `events` are not reported.
  std::size_t next(std::span<Event> events);

 private:
  friend class Trace;
  EventStream(const Trace& trace, const ThreadInfo& thread, StreamPosition begin, StreamPosition end,
              const IdTable* ids);
  bool load_next_window();
  bool next_slow(Event& event);
  bool next_word_slow(Event& event);
  bool next_slot_slow(Event& event);
  // The plain event in the current word (version 5), or false when the word
  // is anything else (or names an undefined id) and needs the slow path.
  bool decode_word(Event& event);
  bool decode_slot(Event& event);  // the same for the slots of versions 2-4
  // Either decoder's event, `size` bytes at position_, its counter moved on
  // by `delta`.
  void emit(Event& event, std::uint32_t kind, std::uint64_t function, std::uint64_t destination,
            std::int64_t delta, std::size_t size);
  void take_mark(Event& event);

  const Trace* trace_;
  const ThreadInfo* thread_;
  const bool words_;  // version 5; before it, 8-byte slots
  std::size_t next_chunk_ = 0;
  std::size_t end_chunk_ = 0;
  // Where the stream starts inside chunk first_chunk_ and stops inside its
  // last chunk; 0: at the chunk's first record, at its end.
  std::size_t first_chunk_ = 0;
  std::uint64_t start_offset_ = 0;
  std::uint64_t start_ticks_ = 0;
  std::uint64_t stop_offset_ = 0;
  std::uint64_t chunk_end_ = 0;      // file offset just past the current chunk
  std::uint64_t window_offset_ = 0;  // file offset of window_[0]
  std::vector<unsigned char> window_;
  std::size_t position_ = 0;  // into window_
  std::size_t window_end_ = 0;
  // Where next() may try each plain decode: window_end_ for the stream's
  // format, 0 for the other. The decoder is picked once for the stream, by
  // these limits, not by a test of the version for every event.
  std::size_t word_end_ = 0;
  std::size_t slot_end_ = 0;
  std::uint64_t previous_ticks_ = 0;
  // Version 5, by slot (see IdTable): a function id's binding has
  // destination 0, so the plain path reads one entry whatever the kind.
  std::vector<Binding> bindings_;
  // Versions 2-4, by id; one extra entry, always 0, is what a kind without
  // a destination reads, so the plain path needs no branch on the kind.
  std::vector<std::uint64_t> addresses_;
  std::uint32_t heads_[trace_format::kNestedHeads] = {};
  std::uint32_t head_count_ = 0;
  // A Mark record read, for the event that follows it.
  bool mark_pending_ = false;
  std::uint32_t mark_flags_ = 0;
  std::uint32_t mark_live_activations_ = 0;
};

class Trace {
 public:
  // Reads the header and the chunk index; throws TraceError.
  static Trace open(const std::string& path);
  Trace(Trace&&) noexcept;
  Trace& operator=(Trace&&) noexcept;
  ~Trace();

  const std::string& path() const { return path_; }
  const Header& header() const { return header_; }
  const Calibration& calibration() const { return calibration_; }
  const std::vector<ThreadInfo>& threads() const { return threads_; }
  // Set when the file was cut short while it was recorded: only the events
  // before the cut are there to read.
  const std::optional<CutShort>& cut_short() const { return cut_short_; }
  EventStream events(const ThreadInfo& thread) const {
    return EventStream(*this, thread, {}, {thread.chunk_offsets.size()}, nullptr);
  }
  // The events of `thread` from `begin` to `end` alone, each a chunk's start
  // ({chunk}) or a cut that scan() found, given the ids bound before `begin`
  // (the definitions of the chunks before it, and for a cut those of its
  // chunk before it, applied to undefined_ids()). What a stream of every
  // chunk reads there, so a thread's chunks can be decoded in parallel.
  // `ids_before` has undefined_ids().size() entries. Throws
  // std::out_of_range on an offset outside its chunk.
  EventStream events(const ThreadInfo& thread, StreamPosition begin, StreamPosition end,
                     const IdTable& ids_before) const {
    return EventStream(*this, thread, begin, end, &ids_before);
  }
  // Every slot undefined: the table a thread's first chunk starts from,
  // sized for this trace's version.
  IdTable undefined_ids() const;
  // The first pass over chunk `chunk` of `thread`, cheaper than decoding
  // it: the define records that bind an id, in order (a chunk the decoder
  // finds corrupt yields what precedes the damage; the decoder says what it
  // is), and in version 5 the chunk's cuts: the first at least
  // `cut_every` events after the chunk's start, each further one at least
  // `cut_every` events after the one before; none when `cut_every` is 0.
  // Cuts lie before any damage the decoder would report.
  ChunkScan scan(const ThreadInfo& thread, std::size_t chunk, std::uint64_t cut_every) const;
  // The file offset and size of chunk `chunk` of `thread`.
  std::pair<std::uint64_t, std::uint64_t> chunk_extent(const ThreadInfo& thread, std::size_t chunk) const;
  // Seconds from the start of recording to `ticks`; nothing when uncalibrated.
  std::optional<double> seconds_since_start(std::uint64_t ticks) const;
  // Nanoseconds one call of `kind` cost the program; nothing when the trace
  // has no measurement or is uncalibrated.
  std::optional<double> probe_cost_ns(probes::Kind kind) const;
  // The mean of the seven kinds' costs: what a report subtracts per event.
  std::optional<double> overhead_ns_per_event() const;
  // The imported name whose slot holds `address`, if any.
  const ImportSlot* import_at(std::uint64_t address) const;
  // The thread's times off the processor, in order (off_cpu.cpp); none
  // where the trace holds no switches. Throws TraceError on a corrupt one.
  std::vector<OffCpuSpan> off_cpu(const ThreadInfo& thread) const;

 private:
  friend class EventStream;
  Trace() = default;
  void read_at(std::uint64_t offset, void* buffer, std::size_t size) const;
  std::vector<std::pair<std::uint64_t, trace_format::ChunkHeader>> walk_chunks(const trace_format::FileHeader& file);
  std::uint64_t hole_in_records(std::uint64_t offset, std::uint32_t size, std::uint32_t version) const;
  void read_off_records(std::uint64_t begin, std::uint64_t size, bool whole, std::vector<OffCpuSpan>& spans) const;

  std::string path_;
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::uint64_t readable_end_ = 0;  // where a cut took the records that follow; the file's size without one
  std::uint64_t chunk_area_offset_ = 0;
  Header header_;
  Calibration calibration_{{}};
  std::vector<ThreadInfo> threads_;
  std::optional<CutShort> cut_short_;
};

// One line when the runtime stopped recording some threads early (it could
// make no further chunk): how many, why, when the first stopped and the
// events given up after; empty when every thread recorded to its end.
std::string recording_stop_note(const Trace& trace);

// The cause every command gives for a trace cut short, after
// "cannot read trace 'PATH': ": where, why, and that only the events before
// it were read; empty when the trace is whole.
std::string cut_short_note(const Trace& trace);

inline bool EventStream::decode_word(Event& event) {
  namespace format = trace_format;
  std::uint32_t word;
  std::memcpy(&word, window_.data() + position_, 4);
  if (!records::is_event_word(word)) return false;
  const std::uint32_t kind = word >> format::kKindShift & format::kKindMask;
  const std::uint32_t names_pair = 0x14u >> kind & 1;  // kinds 2 and 4, as format::kind_names_pair
  const Binding& binding = bindings_[names_pair << format::kIdBits | (word >> format::kIdShift & format::kIdMask)];
  if (binding.function == kUndefinedId) return false;
  const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(word) - static_cast<std::uint16_t>(previous_ticks_));
  emit(event, kind, binding.function, binding.destination, delta, format::kWordSize);
  return true;
}

inline bool EventStream::decode_slot(Event& event) {
  namespace format = trace_format;
  namespace v4 = format::v4;
  std::uint32_t word0, word1;
  std::memcpy(&word0, window_.data() + position_, 4);
  std::memcpy(&word1, window_.data() + position_ + 4, 4);
  if (!records::is_event_slot(word1)) return false;
  const std::uint32_t kind = word1 >> format::kKindShift & format::kKindMask;
  const std::uint64_t function = addresses_[word1 >> v4::kFunctionIdShift & v4::kIdMask];
  const bool with_destination = (0x14u >> kind & 1) != 0;  // kinds 2 and 4, as has_destination
  const std::uint64_t destination = addresses_[with_destination ? (word1 & v4::kIdMask) : kV4IdCount];
  if (function == kUndefinedId || destination == kUndefinedId) return false;
  const auto delta = static_cast<std::int32_t>(word0 - static_cast<std::uint32_t>(previous_ticks_));
  emit(event, kind, function, destination, delta, v4::kSlotSize);
  return true;
}

inline void EventStream::emit(Event& event, std::uint32_t kind, std::uint64_t function, std::uint64_t destination,
                              std::int64_t delta, std::size_t size) {
  previous_ticks_ += static_cast<std::uint64_t>(delta);
  event.kind = static_cast<probes::Kind>(kind);
  event.function = function;
  event.destination = destination;
  event.ticks = previous_ticks_;
  event.nested = false;
  event.async_entry = false;
  event.live_activations = 0;
  event.offset = window_offset_ + position_;
  position_ += size;
}

inline bool EventStream::next(Event& event) {
  if (position_ < word_end_) {
    if (decode_word(event)) return true;
  } else if (position_ < slot_end_ && decode_slot(event)) {
    return true;
  }
  return next_slow(event);
}

}  // namespace ombrel::trace
