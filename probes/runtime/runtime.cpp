// The recorder's process-wide part: settings, the trace file and its header,
// the chunk pool and its helper thread, calibration, and the slow path.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus_guard.h"
#include "common/printable.h"
#include "event_writer.h"
#include "image_info.h"
#include "probes/probes.h"
#include "signal_entry.h"
#include "system.h"
#include "trace_file.h"

namespace ombrel::runtime {

std::uint32_t recording;

namespace {

namespace format = trace_format;

struct Settings {
  bool record = true;
  std::uint32_t largest_chunk = format::kDefaultChunkSize;
  std::string output;
};

// A chunk mapped and populated ahead, and where it lies in the file.
struct PreparedChunk {
  void* memory = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  int error = 0;  // why there is none, when memory is null
  bool swapped = false;  // made in place of the taker's chunk, which it unmaps at once
};

// A chunk a thread is done with, for a helper to unmap. `kept`: the bytes
// that hold records; past them (an ended thread's last chunk) the chunk's
// space goes back to the file system first.
struct RetiredChunk {
  void* memory = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t kept = 0;
};

// Chunk sizes go by classes: kFirstChunkSize, twice that, ... up to the
// largest (OMBREL_CHUNK). A thread starts in class 0 and moves up one class
// each time it fills a chunk.
inline constexpr std::size_t kMaxClasses = 16;

// Everything the slow path and the helpers share. Allocated once and never
// destroyed: a helper may still wait on it while the process exits.
struct Recorder {
  system::NativeFile file = system::kNoFile;
  std::string path;
  std::uint32_t pid = 0;
  std::uint32_t largest_chunk = 0;
  std::uint32_t class_sizes[kMaxClasses] = {};
  std::size_t classes = 0;
  std::uint64_t chunk_area_offset = 0;
  std::uint64_t next_offset = 0;  // under mutex: just past the last chunk added to the file
  // What the file holds for certain: the headers of the chunks added, and the
  // chunks written with zeros. Shorter than this, someone else cut it.
  // Raised without the lock (raise_floor), lowered under it where the
  // runtime shortens the file.
  std::uint64_t file_floor = 0;
  format::CalibrationPair* pairs = nullptr;
  std::uint32_t pair_capacity = 0;
  std::uint32_t pairs_taken = 0;  // under mutex
  format::ProbeCost* costs = nullptr;  // ombrel::probes::kAllKinds, in the mapped header
  format::StopRecord* stop = nullptr;  // in the mapped header
  format::SupplyRecord* supply = nullptr;  // in the mapped header, under mutex
  const volatile char* magic = nullptr;  // the mapped header's first bytes
  std::uint32_t next_thread = 0;  // under mutex
  // Under mutex: the last chunk could not be made (a full file system); the
  // ready ones are still handed out, and no more made until an ended thread
  // gives space back. `error` is the first failure's errno.
  bool exhausted = false;
  bool reported_exhausted = false;
  int error = 0;
  system::Mutex mutex;
  system::Condition wake;
  // Under mutex, by class: prepared chunks, oldest first, and those the
  // helpers are preparing.
  std::vector<PreparedChunk> ready[kMaxClasses];
  std::uint32_t preparing[kMaxClasses] = {};
  std::uint32_t preparing_total = 0;
  std::uint64_t ready_bytes = 0;  // ready and being prepared
  // Under mutex: live threads at each class of the ladder (their
  // chunk_class, the class of their chunk unless a smaller one stood in);
  // they will want one of the next class when it is full. `missed`: a
  // thread found none of its class ready, so more of that class are kept
  // ready from then on.
  std::uint32_t holding[kMaxClasses] = {};
  std::uint32_t missed[kMaxClasses] = {};
  std::uint32_t live_threads = 0;  // under mutex: threads holding a chunk
  std::uint32_t peak_threads = 0;  // under mutex: the most there were at once
  std::uint64_t used_end = 0;     // under mutex: the chunks below this offset belong to threads
  std::vector<RetiredChunk> retired;  // under mutex: chunks threads are done with
  std::uint64_t retired_bytes = 0;
  // Under mutex: the states of ended threads, kept for new ones (at most
  // kSpareStates): a state is 96 KiB of id caches, whose mapping, faulting
  // in and unmapping cost a thread's start and end more than clearing it.
  std::vector<ThreadState*> spare_states;
  static constexpr std::size_t kSpareStates = 16;
  bool closing = false;           // under mutex: the process ends; the helpers prepare no more
  system::Condition helper_idle;
  // Bounds on the supply: bytes kept ready (memory and, should the process
  // be killed, file space), and helper threads. One helper works from the
  // recording's start; a second, started with it, once threads find the
  // chunks they want missing (start_helper_locked).
  std::uint64_t ready_budget = 0;
  std::uint32_t helpers = 0;      // under mutex: at work
  bool second_parked = false;     // under mutex: the second helper waits to be wanted
  static constexpr std::uint32_t kMaxHelpers = 2;
  static constexpr std::uint32_t kNewThreadReserve = 4;  // first chunks kept ready
  // Threads that start together move up the small classes together within a
  // millisecond or two, faster than chunks can be made then: of each class up
  // to kStandingSize, as many are kept ready as the most threads that ever
  // recorded at once (at most kStandingMost; 2 MiB per thread in all).
  static constexpr std::uint32_t kStandingSize = 1u << 20;
  static constexpr std::uint32_t kStandingMost = sizeof(void*) == 4 ? 8 : 16;
  // Where the address space is bounded (a 32-bit process, or a limit set;
  // 0 where not), the program's threads need it too: the threads' chunks
  // keep together to chunk_budget, each to its share of it, and nothing new
  // is mapped while less than `headroom` is left unmapped, so that the
  // program's next thread stacks and allocations find room.
  std::uint64_t chunk_budget = 0;
  std::size_t headroom = 0;
  bool reported_short = false;  // under mutex
  // Its line, made at the start: it is said on a program thread, which
  // should not allocate then (see start_recording).
  std::string short_line;
};
Recorder* recorder;

// A thread the recorder could not serve (no room for its state): always
// busy, so that its probes leave it to the slow path, which counts them.
ThreadState unserved_thread_state;

// One line on standard error, in one write, for a problem the program cannot
// see: the runtime never stops the program it records.
std::string report_line(const std::string& what, const std::string& value, const std::string& cause,
                        const char* outcome = "recording is off") {
  return "ombrel: error: " + what + " '" + printable(value) + "': " + cause + "; " + outcome + "\n";
}

void report(const std::string& what, const std::string& value, const std::string& cause,
            const char* outcome = "recording is off") {
  system::write_error(report_line(what, value, cause, outcome));
}

bool parse_settings(Settings& settings) {
  if (const char* value = std::getenv("OMBREL_RECORD")) {
    if (std::strcmp(value, "0") == 0) {
      settings.record = false;
    } else if (std::strcmp(value, "1") != 0) {
      report("OMBREL_RECORD", value, "expected 0 or 1");
      return false;
    }
  }
  if (const char* value = std::getenv("OMBREL_CHUNK")) {
    std::uint64_t size = 0;
    const char* end = value + std::strlen(value);
    const auto parsed = std::from_chars(value, end, size);
    if (parsed.ec != std::errc() || parsed.ptr != end || *value == '\0' || size < format::kMinChunkSize ||
        size > format::kMaxChunkSize || size % format::kChunkGranule != 0) {
      report("OMBREL_CHUNK", value,
             "expected a multiple of " + std::to_string(format::kChunkGranule) + " from " +
                 std::to_string(format::kMinChunkSize) + " to " + std::to_string(format::kMaxChunkSize) + " bytes");
      return false;
    }
    settings.largest_chunk = static_cast<std::uint32_t>(size);
  }
  if (const char* value = std::getenv("OMBREL_OUTPUT")) {
    if (*value == '\0') {
      report("OMBREL_OUTPUT", value, "expected a file path");
      return false;
    }
    settings.output = expand_output(value, system::process_id());
  } else {
    settings.output = "ombrel-" + std::to_string(system::process_id()) + ".trace";
  }
  return true;
}

void append(std::vector<unsigned char>& bytes, const void* data, std::size_t size) {
  const auto* begin = static_cast<const unsigned char*>(data);
  bytes.insert(bytes.end(), begin, begin + size);
}

void append_section(std::vector<unsigned char>& bytes, std::uint32_t tag, const std::vector<unsigned char>& payload) {
  const format::SectionHeader header{tag, static_cast<std::uint32_t>(payload.size())};
  append(bytes, &header, sizeof header);
  append(bytes, payload.data(), payload.size());
  bytes.resize((bytes.size() + 7) & ~std::size_t{7});
}

std::vector<unsigned char> module_payload(const LoadedModule& module) {
  std::vector<unsigned char> payload;
  const format::ModuleRecord record{module.load_bias, static_cast<std::uint32_t>(module.build_id.size()),
                                    static_cast<std::uint32_t>(module.path.size())};
  append(payload, &record, sizeof record);
  append(payload, module.build_id.data(), module.build_id.size());
  append(payload, module.path.data(), module.path.size());
  return payload;
}

// The file header and its sections, the calibration array, padded to a page.
// `cost_offset`: where the probe costs, filled in at the end, lie;
// `stop_offset`: where the stop record does.
std::vector<unsigned char> build_header(std::uint32_t chunk_size, std::uint32_t pair_capacity,
                                        std::uint64_t& cost_offset, std::uint64_t& stop_offset,
                                        std::uint64_t& supply_offset) {
  std::vector<unsigned char> sections;
  const auto modules = loaded_modules();
  for (std::size_t i = 0; i < modules.size(); ++i) {
    append_section(sections, i == 0 ? format::kSectionExecutable : format::kSectionModule, module_payload(modules[i]));
  }
  auto imports = executable_imports();
  // A slot can be listed by two relocation tables; it is one slot.
  std::sort(imports.begin(), imports.end(), [](const auto& a, const auto& b) { return a.slot_address < b.slot_address; });
  imports.erase(std::unique(imports.begin(), imports.end(),
                            [](const auto& a, const auto& b) { return a.slot_address == b.slot_address; }),
                imports.end());
  for (const auto& import : imports) {
    std::vector<unsigned char> payload;
    const format::ImportRecord record{import.slot_address, import.value,
                                      static_cast<std::uint32_t>(import.name.size()), 0};
    append(payload, &record, sizeof record);
    append(payload, import.name.data(), import.name.size());
    append_section(sections, format::kSectionImport, payload);
  }
  cost_offset = sizeof(format::FileHeader) + sections.size() + sizeof(format::SectionHeader);
  append_section(sections, format::kSectionProbeCost,
                 std::vector<unsigned char>(format::kProbeKinds * sizeof(format::ProbeCost), 0));
  stop_offset = sizeof(format::FileHeader) + sections.size() + sizeof(format::SectionHeader);
  append_section(sections, format::kSectionStop, std::vector<unsigned char>(sizeof(format::StopRecord), 0));
  supply_offset = sizeof(format::FileHeader) + sections.size() + sizeof(format::SectionHeader);
  append_section(sections, format::kSectionSupply, std::vector<unsigned char>(sizeof(format::SupplyRecord), 0));
  append_section(sections, format::kSectionEnd, {});

  format::FileHeader header{};
  std::memcpy(header.magic, format::kMagic, sizeof header.magic);
  header.version = format::kVersion;
  header.pointer_size = sizeof(void*);
  header.chunk_size = chunk_size;
  header.pid = static_cast<std::uint32_t>(system::process_id());
  header.start_realtime_ns = system::realtime_ns();
  header.start_monotonic_ns = system::monotonic_ns();
  header.sections_size = static_cast<std::uint32_t>(sections.size());
  header.calibration_offset = sizeof header + sections.size();
  header.calibration_capacity = pair_capacity;
  const std::uint64_t end = header.calibration_offset + pair_capacity * sizeof(format::CalibrationPair);
  header.chunk_area_offset = (end + format::kChunkGranule - 1) / format::kChunkGranule * format::kChunkGranule;

  std::vector<unsigned char> bytes;
  append(bytes, &header, sizeof header);
  append(bytes, sections.data(), sections.size());
  bytes.resize(static_cast<std::size_t>(header.chunk_area_offset), 0);
  return bytes;
}

// Someone cut the file (a truncate, another writer) and it has grown again
// since, by a chunk added at its end: the header's page reads as zeros then
// (or faults, which the guard takes). Checked where chunks are made.
bool file_was_cut(Recorder& r) {
  if (r.magic == nullptr) return false;
  for (std::size_t i = 0; i < sizeof format::kMagic; ++i) {
    if (r.magic[i] != format::kMagic[i]) return true;
  }
  return false;
}

void raise_floor(Recorder& r, std::uint64_t end) {
  std::uint64_t floor = __atomic_load_n(&r.file_floor, __ATOMIC_RELAXED);
  while (floor < end && !__atomic_compare_exchange_n(&r.file_floor, &floor, end, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

void lower_floor_locked(Recorder& r, std::uint64_t end) {
  if (__atomic_load_n(&r.file_floor, __ATOMIC_RELAXED) > end) __atomic_store_n(&r.file_floor, end, __ATOMIC_RELAXED);
}

// A new chunk of `size` bytes at the file's end: its header, which states
// its size, is written before the lock is let go, so that every chunk in the
// file has its size before any later one exists and a reader can walk them
// whatever moment the process is killed at. False with errno set, and the
// file as it was, when even that cannot be written (a full file system).
bool add_chunk_locked(Recorder& r, std::uint32_t size, std::uint64_t& offset) {
  offset = r.next_offset;
  // Cut short, the file would grow back over the cut with this header, and
  // the chunks the cut took would read as zeros, with no fault to say so.
  if (file_shorter_than(r.file, __atomic_load_n(&r.file_floor, __ATOMIC_RELAXED))) {
    declare_trace_lost();
    errno = EIO;
    return false;
  }
  format::ChunkHeader header{};
  header.size = size;
  if (!system::write_file_at(r.file, &header, sizeof header, offset)) {
    const int error = errno;
    system::resize_file(r.file, offset);
    errno = error;
    return false;
  }
  r.next_offset = offset + size;
  raise_floor(r, offset + sizeof header);
  return true;
}

// Writes zeros over the chunk past its header. Written rather than
// fallocated: on ext4 it makes the pages cached and their blocks reserved,
// so the populating below only maps them, and the chunk later unmaps at a
// quarter of the cost (measured on this machine: 1.5-2.5 µs per page
// against 4-5 µs with fallocate and populating unwritten pages). A full file
// system fails here, not as a SIGBUS (an in-page error on Windows) at a
// store of the program's.
bool write_zeros(Recorder& r, std::uint64_t offset, std::uint32_t size) {
  return system::write_zeros(r.file, offset + sizeof(format::ChunkHeader), size - sizeof(format::ChunkHeader));
}

// The chunk at `offset`, already added to the file, zeroed, mapped and with
// its pages populated, or nullptr with errno set. Not under the lock.
void* map_chunk(Recorder& r, std::uint64_t offset, std::uint32_t size) {
  if (trace_file_lost()) {
    errno = EIO;
    return nullptr;
  }
  if (!write_zeros(r, offset, size)) return nullptr;
  if (file_was_cut(r)) {
    declare_trace_lost();
    errno = EIO;
    return nullptr;
  }
  raise_floor(r, offset + size);
  return system::map_file(r.file, offset, size, true);
}

std::size_t class_of(const Recorder& r, std::uint64_t size) {
  std::size_t c = 0;
  while (c + 1 < r.classes && r.class_sizes[c] < size) ++c;
  return c;
}

void add_pair_locked(Recorder& r) {
  if (r.pairs == nullptr) return;
  // The counter on both sides of the clock read, averaged.
  const std::uint64_t before = read_counter();
  const std::uint64_t ns = system::monotonic_ns();
  const std::uint64_t after = read_counter();
  // The last entry is overwritten once the others are used up, so the final
  // pairs, which span the most time, are always there.
  const std::uint32_t index = std::min(r.pairs_taken, r.pair_capacity - 1);
  if (r.pairs_taken < r.pair_capacity) ++r.pairs_taken;
  auto& pair = r.pairs[index];
  __atomic_store_n(&pair.valid, 0u, __ATOMIC_RELEASE);
  pair.ticks = before + (after - before) / 2;
  pair.monotonic_ns = ns;
  __atomic_store_n(&pair.valid, format::kPairValid, __ATOMIC_RELEASE);
}

void add_pair(Recorder& r) {
  system::Locked lock(r.mutex);
  add_pair_locked(r);
}

// Once: the address space is running short, and what the recorder does.
void report_short_locked(Recorder& r) {
  if (r.reported_short) return;
  r.reported_short = true;
  system::write_error(r.short_line);
}

// The chunk at `offset` could not be made (a full disk, no address space).
// When it is the file's last, it leaves the file; otherwise it stays as a
// chunk never used, its header saying its size, and the space it got goes
// back. One line, once: threads go on recording into the chunks they have
// and those prepared, and then stop, each with a mark.
void chunk_failed_locked(Recorder& r, std::uint64_t offset, std::uint32_t size, int error) {
  if (trace_file_lost()) return;  // said already; the file is not ours to mend
  if (offset + size == r.next_offset) {
    r.next_offset = offset;
    lower_floor_locked(r, offset);
    system::resize_file(r.file, offset);
  } else {
    system::release_file_range(r.file, offset + format::kChunkGranule, size - format::kChunkGranule);
  }
  // No room to map it is no full file system: the chunks that can be had
  // still are.
  if (error == ENOMEM) {
    report_short_locked(r);
    return;
  }
  r.exhausted = true;
  if (r.error == 0) r.error = error;
  if (!r.reported_exhausted) {
    r.reported_exhausted = true;
    report("trace file", r.path, "cannot add a chunk at offset " + std::to_string(offset) + ": " + std::strerror(error),
           "each thread records until its chunk is full, and the trace says where it stopped");
  }
}

void count_supply_locked(Recorder& r, bool by_thread, bool first) {
  if (r.supply == nullptr) return;
  if (!by_thread) {
    ++r.supply->helper_chunks;
    return;
  }
  ++r.supply->thread_chunks;
  if (first) ++r.supply->thread_first_chunks;
}

// The largest class a thread may have while `threads` hold chunks: its
// share of the chunk budget, at least the first class.
std::size_t class_within_share(const Recorder& r, std::size_t wanted, std::uint32_t threads) {
  if (r.chunk_budget == 0) return wanted;
  const std::uint64_t share = r.chunk_budget / std::max<std::uint32_t>(threads, 1);
  while (wanted > 0 && r.class_sizes[wanted] > share) --wanted;
  return wanted;
}

// A chunk of class `wanted`, or the nearest ready one (larger first) rather
// than make one here; made here only when none is ready at all. A thread's
// first chunk is always of the first class: a short thread would waste a
// larger one, which a busy thread will want, and the first class is the
// quickest to make (30-60 µs).
PreparedChunk take_chunk(Recorder& r, std::size_t& wanted, bool first, std::uint64_t giving_back) {
  PreparedChunk taken;
  {
    system::Locked lock(r.mutex);
    wanted = class_within_share(r, wanted, r.live_threads + (first ? 1 : 0));
    std::size_t from = r.classes;
    if (!r.ready[wanted].empty()) {
      from = wanted;
    } else if (first) {
      if (r.missed[wanted] < Recorder::kNewThreadReserve) ++r.missed[wanted];
    } else {
      if (r.missed[wanted] < Recorder::kNewThreadReserve) ++r.missed[wanted];
      for (std::size_t c = wanted + 1; c < r.classes && from == r.classes; ++c) {
        if (!r.ready[c].empty()) from = c;
      }
      for (std::size_t c = wanted; c-- > 0 && from == r.classes;) {
        if (!r.ready[c].empty()) from = c;
      }
    }
    r.wake.broadcast();
    if (from < r.classes) {
      taken = r.ready[from].front();
      r.ready[from].erase(r.ready[from].begin());
      r.ready_bytes -= taken.size;
      r.used_end = std::max(r.used_end, taken.offset + taken.size);
      count_supply_locked(r, false, first);
      return taken;
    }
    if (r.exhausted) {
      taken.error = r.error != 0 ? r.error : ENOSPC;
      return taken;
    }
    if (r.headroom != 0 && !(system::address_space_left() >= r.headroom)) {
      // Short of address space, a thread still trades the chunk it filled
      // for one no larger, which costs the program nothing.
      if (giving_back == 0) {
        report_short_locked(r);
        taken.error = ENOMEM;
        return taken;
      }
      while (wanted > 0 && r.class_sizes[wanted] > giving_back) --wanted;
      taken.swapped = true;
    }
    // The helpers fell behind: make one here rather than lose events.
    if (!add_chunk_locked(r, r.class_sizes[wanted], taken.offset)) {
      taken.error = errno;
      chunk_failed_locked(r, r.next_offset, 0, taken.error);
      return taken;
    }
    taken.size = r.class_sizes[wanted];
    r.used_end = std::max(r.used_end, taken.offset + taken.size);
    count_supply_locked(r, true, first);
  }
  taken.memory = map_chunk(r, taken.offset, taken.size);
  if (taken.memory == nullptr) {
    taken.error = errno;
    system::Locked lock(r.mutex);
    chunk_failed_locked(r, taken.offset, taken.size, taken.error);
    // No thread owns it: the used chunks end below it, unless others were
    // taken since.
    if (r.used_end == taken.offset + taken.size) r.used_end = taken.offset;
  }
  return taken;
}

// The class the helpers should prepare next, or r.classes for none: the
// smallest one short of what will be wanted soon (small chunks are quick to
// make and wanted first), within the budget. Wanted soon: a reserve of first
// chunks for new threads; one of class c for each thread holding class c-1;
// one of the largest class for each thread holding it; more of any class
// that threads found missing; and the standing reserve of the small classes,
// which the budget does not limit (it is bounded by itself). What is wanted
// beyond the standing reserve keeps to the budget in every class: hundreds
// of threads that hold a first chunk each and record little would
// otherwise have hundreds of second ones kept for them.
std::size_t class_to_prepare_locked(const Recorder& r) {
  const std::size_t within_share = class_within_share(r, r.classes - 1, r.live_threads);
  for (std::size_t c = 0; c <= within_share; ++c) {
    std::uint32_t target = r.missed[c];
    if (c == 0) target += Recorder::kNewThreadReserve;
    if (c > 0) target += r.holding[c - 1];
    const std::uint32_t standing =
        r.class_sizes[c] <= Recorder::kStandingSize ? std::min(r.peak_threads, Recorder::kStandingMost) : 0;
    target = std::max(target, standing);
    if (c + 1 == r.classes && c > 0) target += r.holding[c];
    const std::uint64_t have = r.ready[c].size() + r.preparing[c];
    if (have >= target) continue;
    if (have >= standing && r.ready_bytes + r.class_sizes[c] > r.ready_budget && have > 0) continue;
    if (r.ready_bytes + r.class_sizes[c] > 2 * r.ready_budget) continue;
    return c;
  }
  return r.classes;
}

void helper_main(void* argument);

// Gives the file system back the space of a retired chunk past its records;
// true when some went back. Not under the lock.
bool release_unused_part(Recorder& r, const RetiredChunk& chunk) {
  return chunk.kept < chunk.size && !trace_file_lost() &&
         system::release_file_range(r.file, chunk.offset + chunk.kept, chunk.size - chunk.kept);
}

// Space went back to a full file system: chunks can be made again.
void space_returned_locked(Recorder& r) {
  if (!r.exhausted) return;
  r.exhausted = false;
  r.wake.broadcast();
}

// Gives the program back what the recorder holds in reserve: the chunks
// prepared ahead (their file space too; their headers stay, so the chunks
// can still be walked), the chunks threads are done with that no helper
// has unmapped yet, and the spare thread states. Not under the lock.
void shed_reserves(Recorder& r) {
  // One at a time, so that nothing is allocated (a list would be): this
  // runs when the address space is short, often on a program thread.
  for (;;) {
    PreparedChunk ready;
    RetiredChunk retired;
    void* state = nullptr;
    {
      system::Locked lock(r.mutex);
      for (std::size_t c = 0; c < r.classes && ready.memory == nullptr; ++c) {
        if (r.ready[c].empty()) continue;
        ready = r.ready[c].back();
        r.ready[c].pop_back();
        r.ready_bytes -= ready.size;
      }
      if (ready.memory == nullptr && !r.retired.empty()) {
        retired = r.retired.back();
        r.retired.pop_back();
        r.retired_bytes -= retired.size;
      }
      if (ready.memory == nullptr && retired.memory == nullptr && !r.spare_states.empty()) {
        state = r.spare_states.back();
        r.spare_states.pop_back();
      }
    }
    if (ready.memory != nullptr) {
      system::unmap_file(ready.memory, ready.size);
      if (!trace_file_lost()) {
        system::release_file_range(r.file, ready.offset + format::kChunkGranule, ready.size - format::kChunkGranule);
      }
    } else if (retired.memory != nullptr) {
      const bool freed = release_unused_part(r, retired);
      system::unmap_file(retired.memory, retired.size);
      if (freed) {
        system::Locked lock(r.mutex);
        space_returned_locked(r);
      }
    } else if (state != nullptr) {
      system::free_pages(state, sizeof(ThreadState));
    } else {
      return;
    }
  }
}

// Whether the recorder may map more of the address space: always where it
// is unbounded; elsewhere while the program's headroom is free, once the
// reserves have gone back if need be. Not under the lock.
bool room_to_map(Recorder& r) {
  if (r.headroom == 0 || (system::address_space_left() >= r.headroom)) return true;
  shed_reserves(r);
  return (system::address_space_left() >= r.headroom);
}

// The second helper to work, once threads find chunks missing. It is
// started with the first, by the thread that loads the runtime, and waits:
// a thread that starts another allocates (glibc's thread-local table), and
// its first allocation gives it an arena of its own, 64 MiB of address
// space on x86-64.
void start_helper_locked(Recorder& r) {
  if (!r.second_parked) return;
  r.second_parked = false;
  ++r.helpers;
  if (r.supply != nullptr) r.supply->helpers = r.helpers;
  r.wake.broadcast();
}

// The helpers: keep chunks ready, unmap the chunks threads are done with,
// and (the first helper) add calibration pairs soon after start and then now
// and then, so that even a short run has two. One helper zeroes and maps
// about 1.5-3 GB/s of a file's pages on ext4; a thread recording at full
// speed fills about 0.4 GB/s.
void helper_main(void* argument) {
  Recorder& r = *recorder;
  const bool takes_pairs = argument == nullptr;
  const std::uint64_t start = system::monotonic_ns();
  std::uint64_t next_pair_after = 2'000'000;  // ns after start: 2 ms, then ×10 up to 10 s
  system::Locked lock(r.mutex);
  while (!takes_pairs && r.second_parked) r.wake.wait_until(r.mutex, system::monotonic_ns() + 1'000'000'000);
  for (;;) {
    for (;;) {
      // Chunks to prepare come first (a thread may be about to want one),
      // unless the retired ones hold too much of the address space or the
      // last is an ended thread's, whose unused space the file system gets
      // back.
      const std::size_t c = r.exhausted || r.closing ? r.classes : class_to_prepare_locked(r);
      bool room = true;
      if (c != r.classes && r.headroom != 0) {
        // Short of address space, the reserves go back and no more are made.
        lock.unlock();
        room = room_to_map(r);
        lock.lock();
      }
      if (!r.retired.empty() && (c == r.classes || !room || r.retired_bytes > r.ready_budget ||
                                 r.retired.back().kept < r.retired.back().size)) {
        const RetiredChunk chunk = r.retired.back();
        r.retired.pop_back();
        r.retired_bytes -= chunk.size;
        lock.unlock();
        const bool freed = release_unused_part(r, chunk);
        system::unmap_file(chunk.memory, chunk.size);
        lock.lock();
        if (freed) space_returned_locked(r);
        continue;
      }
      if (c == r.classes || !room || r.closing) break;
      bool behind = false;
      for (std::size_t k = 0; k < r.classes; ++k) behind |= r.missed[k] > 0;
      if (takes_pairs && behind) start_helper_locked(r);
      const std::uint32_t size = r.class_sizes[c];
      std::uint64_t offset = 0;
      if (!add_chunk_locked(r, size, offset)) {
        chunk_failed_locked(r, r.next_offset, 0, errno);
        break;
      }
      ++r.preparing[c];
      ++r.preparing_total;
      r.ready_bytes += size;
      lock.unlock();
      void* chunk = map_chunk(r, offset, size);
      const int error = errno;
      lock.lock();
      --r.preparing[c];
      --r.preparing_total;
      r.helper_idle.broadcast();
      if (r.closing) {
        // The end of the file is being cut: this chunk is not part of it.
        r.ready_bytes -= size;
        if (chunk != nullptr) system::unmap_file(chunk, size);
        break;
      }
      if (chunk == nullptr) {
        r.ready_bytes -= size;
        chunk_failed_locked(r, offset, size, error);
        break;
      }
      // In file order, so that those never used are the file's last.
      auto& ready = r.ready[c];
      auto at = ready.begin();
      while (at != ready.end() && at->offset < offset) ++at;
      ready.insert(at, {chunk, offset, size});
    }
    const std::uint64_t now = system::monotonic_ns();
    if (takes_pairs && now - start >= next_pair_after) {
      add_pair_locked(r);
      next_pair_after = std::min<std::uint64_t>(next_pair_after * 10, 10'000'000'000) + (now - start);
    }
    // The other helpers have no pairs to add: a deadline past for them would
    // make them spin on the lock (measured: 0.6 s of system time in a 1 s run
    // of four recording threads).
    r.wake.wait_until(r.mutex, takes_pairs ? start + next_pair_after : now + 1'000'000'000);
  }
}

// The chunk a switch under an interrupted probe held for it, given to a
// helper like any full one.
void retire_held_locked(Recorder& r, ThreadState& state) {
  r.retired.push_back({state.held_chunk, state.held_offset, state.held_size, state.held_size});
  r.retired_bytes += state.held_size;
  state.held_chunk = nullptr;
}

// Whether a thread unmaps the chunk it is done with itself rather than
// leave it to a helper: when the helpers' backlog would hold too much of a
// bounded address space (many threads filling chunks faster than two
// helpers unmap them).
bool retire_here_locked(const Recorder& r, std::uint64_t size) {
  return r.headroom != 0 && r.retired_bytes + size > r.chunk_budget;
}

// An ended thread's chunk stays in the file but leaves the address space;
// without this a program that starts many threads would run out of it on
// i386. A probe after this (a later thread-exit destructor) starts afresh.
//
// The chunk's pages past the thread's last record go back to the file
// system (a hole reads as empty slots), so that a short thread costs the
// file its few pages rather than a chunk, and a full file system gets room
// for the threads that still record. A helper does both, as for the chunks
// threads fill: unmapping a populated chunk takes 0.3-1.6 ms per 8 MiB, and
// threads that end together would wait for each other's.
void release_thread_state(void* memory) {
  auto* state = static_cast<ThreadState*>(memory);
  // The name the thread ended with: a name given after its last chunk was
  // taken (most are given once the thread runs) reaches the trace so.
  if (state->chunk != nullptr && !trace_file_lost()) system::thread_name(state->chunk->thread_name);
  set_current_thread_state(nullptr);
  Recorder& r = *recorder;
  set_current_chunk(nullptr, 0);
  RetiredChunk last;
  if (state->chunk != nullptr) {
    const auto begin = reinterpret_cast<std::uintptr_t>(state->chunk);
    const std::uint64_t size = state->end - begin;
    const std::uint64_t used = std::min<std::uint64_t>(state->cursor - begin, size);
    const std::uint64_t kept = (used + format::kChunkGranule - 1) / format::kChunkGranule * format::kChunkGranule;
    last = {state->chunk, state->chunk_offset, static_cast<std::uint32_t>(size),
            static_cast<std::uint32_t>(std::min(kept, size))};
  }
  bool spare = false;
  {
    system::Locked lock(r.mutex);
    if (state->held_chunk != nullptr) retire_held_locked(r, *state);
    if (last.memory != nullptr) {
      --r.holding[state->chunk_class];
      --r.live_threads;
      if (r.helpers > 0 && !retire_here_locked(r, last.size)) {
        r.retired.push_back(last);
        r.retired_bytes += last.size;
        r.wake.broadcast();
        last.memory = nullptr;
      }
    }
    if (r.spare_states.size() < Recorder::kSpareStates) {
      r.spare_states.push_back(state);
      spare = true;
    }
  }
  if (last.memory != nullptr) {
    // No helper to do it.
    const bool freed = release_unused_part(r, last);
    system::unmap_file(last.memory, last.size);
    if (freed) {
      system::Locked lock(r.mutex);
      space_returned_locked(r);
    }
  }
  if (!spare) system::free_pages(state, sizeof(ThreadState));
}

// At a Windows process end every other thread is gone, and Wine refuses to
// shorten a file while any view of it is mapped (Windows only below a mapped
// section): recording stops, and every view of the file goes, the header's,
// the threads' chunks' and any a helper or thread was preparing when it was
// ended, so that the cut can be made. Touches nothing the lock guards.
void unmap_every_view(Recorder& r) {
  __atomic_store_n(&recording, 0u, __ATOMIC_RELEASE);
  if (r.magic == nullptr) return;
  system::unmap_all_views(const_cast<char*>(r.magic));
  r.magic = nullptr;
  r.pairs = nullptr;
  r.costs = nullptr;
  r.stop = nullptr;
  r.supply = nullptr;
}

ThreadState* create_thread_state(Recorder& r) {
  if (!room_to_map(r)) return nullptr;
  void* memory = nullptr;
  {
    system::Locked lock(r.mutex);
    if (!r.spare_states.empty()) {
      memory = r.spare_states.back();
      r.spare_states.pop_back();
    }
  }
  if (memory != nullptr) {
    std::memset(memory, 0, sizeof(ThreadState));  // as fresh pages are
  } else {
    memory = system::allocate_pages(sizeof(ThreadState));
  }
  if (memory == nullptr) return nullptr;
  auto* state = static_cast<ThreadState*>(memory);
  state->busy = kInSlowPath;
  forget_ids(*state);
  system::register_thread_state(state);
  system::Locked lock(r.mutex);
  state->thread_index = r.next_thread++;
  return state;
}

// The largest record an ordinary event can need: a Time record, a pair's
// definition, a Mark and the event.
inline constexpr std::uintptr_t kLargestEventBytes = 2 * kLongBytes + kPairDefineBytes + format::kWordSize;

// `under_probe`: for a Nested record, while a probe of the thread is
// interrupted (signals are blocked, and no other Nested record is being
// written). That probe may have reserved its words in the old chunk and
// store them once this returns, and it reads the limit from the state only
// after its reservation: so the old chunk stays mapped, and `limit` becomes
// 0, so that whatever it reserves from now on fails and goes to the slow
// path, which takes the new chunk up.
bool switch_chunk(Recorder& r, ThreadState& state, int& error, bool under_probe = false) {
  if (state.held_chunk != nullptr && !under_probe) {
    // No probe of the thread is interrupted now: the held chunk can go, and
    // the thread records into the chunk the Nested records went to. Its
    // counter window starts afresh: the probe that was interrupted wrote its
    // own window's end meanwhile.
    {
      system::Locked lock(r.mutex);
      retire_held_locked(r, state);
    }
    set_incoming_chunk(state.chunk, state.end - reinterpret_cast<std::uintptr_t>(state.chunk));
    state.time_limit = 0;
    state.limit = state.end - format::kChunkReserve;
    if (state.cursor + kLargestEventBytes <= state.limit) return true;
  }
  if (file_was_cut(r)) declare_trace_lost();
  if (trace_file_lost()) return false;
  // A thread that filled its chunk gets one of the next size.
  const bool first = state.chunk == nullptr;
  const std::uint64_t old_size = first ? 0 : state.end - reinterpret_cast<std::uintptr_t>(state.chunk);
  const std::size_t old_class = state.chunk_class;
  std::size_t wanted = first ? 0 : std::min(old_class + 1, r.classes - 1);
  const PreparedChunk taken = take_chunk(r, wanted, first, old_size);
  void* chunk = taken.memory;
  if (chunk == nullptr) {
    error = taken.error;
    return false;
  }
  set_incoming_chunk(chunk, taken.size);
  auto* header = static_cast<format::ChunkHeader*>(chunk);
  // A header whose size is gone was cut off and read back as zeros (the file
  // grew again past it): the cut took what this thread or the chunk held.
  // Read through the mapping, so a page past the file's end faults into the
  // guard, which says it.
  if (header->size != taken.size || (state.chunk != nullptr && state.chunk->size != old_size)) {
    declare_trace_lost();
    return false;
  }
  header->thread_index = state.thread_index;
  header->sequence = state.next_sequence++;
  header->tid = system::thread_id();
  header->base_ticks = read_counter();
  header->lost_events = __atomic_exchange_n(&state.lost_pending, 0u, __ATOMIC_RELAXED);
  system::thread_name(header->thread_name);
  __atomic_store_n(&header->magic, format::kChunkMagic, __ATOMIC_RELEASE);
  void* const old = state.chunk;
  const std::uint64_t old_offset = state.chunk_offset;
  const bool hold = under_probe && state.held_chunk == nullptr;
  if (hold) {
    state.held_chunk = state.chunk;
    state.held_offset = old_offset;
    state.held_size = static_cast<std::uint32_t>(old_size);
  }
  const std::size_t new_class = std::max(wanted, class_of(r, taken.size));
  state.chunk_class = static_cast<std::uint16_t>(new_class);
  state.chunk = header;
  state.chunk_offset = taken.offset;
  state.time_limit = header->base_ticks + kTimeHorizon;
  state.end = reinterpret_cast<std::uintptr_t>(chunk) + taken.size;
  state.limit = under_probe ? 0 : state.end - format::kChunkReserve;
  state.cursor = reinterpret_cast<std::uintptr_t>(chunk) + sizeof(format::ChunkHeader);
  set_current_chunk(chunk, taken.size);
  if (under_probe) {
    // The interrupted probe's stores may still go to the held chunk.
    set_incoming_chunk(state.held_chunk, state.held_size);
  } else {
    renew_bus_guard();
  }
  bool unmap_old = false;
  {
    // Unmapping a populated chunk takes 40-200 µs per MiB (more with more
    // threads, for the TLB shootdowns): a helper does it.
    system::Locked lock(r.mutex);
    if (old != nullptr) {
      --r.holding[old_class];
      if (!hold && (taken.swapped || retire_here_locked(r, old_size))) {
        unmap_old = true;
      } else if (!hold) {
        r.retired.push_back(
            {old, old_offset, static_cast<std::uint32_t>(old_size), static_cast<std::uint32_t>(old_size)});
        r.retired_bytes += old_size;
      }
    } else {
      r.peak_threads = std::max(r.peak_threads, ++r.live_threads);
    }
    ++r.holding[new_class];
    r.wake.broadcast();
    add_pair_locked(r);
  }
  if (unmap_old) system::unmap_file(old, static_cast<std::size_t>(old_size));
  return true;
}

// The first thread to stop says when and why in the file header.
void note_first_stop(Recorder& r, std::uint64_t now, int error) {
  if (r.stop != nullptr && __atomic_load_n(&r.stop->first_stop_ticks, __ATOMIC_ACQUIRE) == 0) {
    system::Locked lock(r.mutex);
    if (r.stop->first_stop_ticks == 0) {
      r.stop->error = static_cast<std::uint32_t>(error);
      __atomic_store_n(&r.stop->first_stop_ticks, now, __ATOMIC_RELEASE);
    }
  }
}

// The thread could get no chunk: from now on its events are counted, in its
// last chunk's header or, without one, in the file header's stop record; its
// last chunk says when it stopped and why (`error`). Signals are blocked.
void stop_thread(Recorder& r, ThreadState& state, int error) {
  const std::uint64_t now = read_counter();
  state.stopped = 1;
  park_cursor(&state);
  if (error == 0) error = ENOSPC;
  const std::uint32_t pending = __atomic_exchange_n(&state.lost_pending, 0u, __ATOMIC_RELAXED);
  if (state.chunk != nullptr) {
    state.chunk->stop_error = static_cast<std::uint32_t>(error);
    __atomic_store_n(&state.chunk->stop_ticks, now, __ATOMIC_RELEASE);
    add_to_counter(&state.chunk->lost_events, static_cast<std::uint32_t>(pending + 1));
  } else if (r.stop != nullptr) {
    __atomic_fetch_add(&r.stop->threads_without_chunk, 1u, __ATOMIC_RELAXED);
    add_to_counter(&r.stop->events_without_chunk, static_cast<std::uint32_t>(pending + 1));
  }
  note_first_stop(r, now, error);
}

// A new thread with no room for its state records nothing: its probes are
// counted, as those of a thread that never got a chunk. Signals are blocked.
void leave_unserved(Recorder& r) {
  set_current_thread_state(&unserved_thread_state);
  {
    system::Locked lock(r.mutex);
    report_short_locked(r);
  }
  if (r.stop == nullptr) return;
  __atomic_fetch_add(&r.stop->threads_without_chunk, 1u, __ATOMIC_RELAXED);
  add_to_counter(&r.stop->events_without_chunk, 1);
  note_first_stop(r, read_counter(), ENOMEM);
}

// One more event of a stopped thread given up.
void count_stopped(Recorder& r, ThreadState& state) {
  park_cursor(&state);
  if (state.chunk != nullptr) {
    count_lost(state.chunk);
  } else if (r.stop != nullptr) {
    add_to_counter(&r.stop->events_without_chunk, 1);
  }
}

// A Nested record that found its chunk full, reserve and all: the probe it
// interrupted is still inside its own, so the thread moves to a new chunk
// under it. Signals wait meanwhile, as for any switch. The event is lost,
// and counted, only when no chunk can be had (the thread stops), or when
// this probe's handler interrupted another Nested record of the thread while
// it was being written (two signals of different kinds at once): the chunk
// cannot move under that one's words. The cursor is parked at the end then,
// so that a storm inside that record cannot carry it round either.
void record_in_new_chunk(Recorder& r, ThreadState& state, std::uint32_t kind, std::uintptr_t function,
                         std::uintptr_t third) {
  const system::SignalsHeld held;
  // Another handler's probe may have switched before signals were blocked.
  if (record_interrupting(&state, kind, function, third)) return;
  if (state.nesting == 0) {
    int error = 0;
    if (switch_chunk(r, state, error, true)) {
      if (record_interrupting(&state, kind, function, third)) return;
    } else if (!trace_file_lost()) {
      stop_thread(r, state, error);
      return;
    }
  }
  count_lost(state.chunk);
  park_cursor(&state);
}

// The first chunks of the first threads, made before the program runs (a
// fraction of a millisecond), so that no thread makes its own at its start.
void prepare_first_chunks(Recorder& r) {
  for (std::uint32_t i = 0; i < Recorder::kNewThreadReserve; ++i) {
    const std::uint32_t size = r.class_sizes[0];
    std::uint64_t offset = 0;
    system::Locked lock(r.mutex);
    if (!add_chunk_locked(r, size, offset)) return;
    void* chunk = map_chunk(r, offset, size);
    if (chunk == nullptr) {
      chunk_failed_locked(r, offset, size, errno);
      return;
    }
    r.ready[0].push_back({chunk, offset, size});
    r.ready_bytes += size;
  }
}

void start_recording() {
  Settings settings;
  if (!parse_settings(settings) || !settings.record) return;
  // A trace is a file the runtime maps: what is no file cannot take one, and
  // a name beside it would be a file made in a folder such as /dev. The null
  // device asks for nothing to be kept.
  std::string not_a_file;
  switch (system::path_kind(settings.output, not_a_file)) {
    case system::PathKind::kFile: break;
    case system::PathKind::kNullDevice: return;
    case system::PathKind::kOther: report("trace file", settings.output, not_a_file + ", not a file"); return;
  }
  const TraceFile file = create_trace_file(settings.output, system::process_id());
  if (file.file == system::kNoFile) {
    report("trace file", file.path, std::strerror(errno));
    return;
  }
  if (!file.detour.empty()) {
    system::write_error("ombrel: warning: trace file '" + printable(settings.output) + "': " + file.detour +
                        "; recording to '" + printable(file.path) + "'\n");
  }
  auto* r = new Recorder;
  r->file = file.file;
  r->path = file.path;
  r->pid = system::process_id();
  r->largest_chunk = settings.largest_chunk;
  for (std::uint64_t size = format::kFirstChunkSize; r->classes < kMaxClasses; size *= 2) {
    r->class_sizes[r->classes++] = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, r->largest_chunk));
    if (size >= r->largest_chunk) break;
  }
  // Enough for each of eight busy threads to find its next chunk ready,
  // bounded by what a 32-bit program can spare of its address space.
  r->ready_budget = std::min<std::uint64_t>(std::max<std::uint64_t>(8ull * r->largest_chunk, 8u << 20),
                                            sizeof(void*) == 4 ? 64u << 20 : 256u << 20);
  // A 4 GiB address space: chunks of 32 MiB in all (four threads an 8 MiB
  // one each, 509 threads with 8 MiB stacks 64 KiB), and 128 MiB kept free.
  if (const std::uint64_t space = system::address_space_limit(); space != 0) {
    r->chunk_budget = space / 128;
    r->headroom = static_cast<std::size_t>(std::min<std::uint64_t>(space / 32, std::size_t{1} << 30));
  }
  r->short_line = report_line(
      "trace file", r->path, "the address space is running short (less than " + std::to_string(r->headroom >> 20) + " MiB left)",
      "threads that need more of it are counted, not recorded, and the trace says how many");
  unserved_thread_state.busy = kInSlowPath;
  // The lists' room, taken now: the first allocation a thread makes gives it
  // an arena of its own (64 MiB of address space on x86-64, 1 MiB on
  // i386), which a bounded address space can ill spare for the helpers and
  // for program threads that switch chunks.
  for (std::size_t c = 0; c < r->classes; ++c) {
    r->ready[c].reserve(static_cast<std::size_t>(2 * r->ready_budget / r->class_sizes[c]) + Recorder::kStandingMost +
                        Recorder::kNewThreadReserve);
  }
  r->retired.reserve(1024);
  r->spare_states.reserve(Recorder::kSpareStates);
  r->pair_capacity = 1024;
  std::uint64_t cost_offset = 0, stop_offset = 0, supply_offset = 0;
  const auto header = build_header(r->largest_chunk, r->pair_capacity, cost_offset, stop_offset, supply_offset);
  const auto* file_header = reinterpret_cast<const format::FileHeader*>(header.data());
  r->chunk_area_offset = file_header->chunk_area_offset;
  r->next_offset = r->chunk_area_offset;
  r->used_end = r->chunk_area_offset;
  void* mapped = nullptr;
  if (system::write_file_at(file.file, header.data(), header.size(), 0)) {
    mapped = system::map_file(file.file, 0, header.size(), false);
  }
  if (mapped == nullptr) {
    report("trace file", file.path, std::strerror(errno));
    system::close_file(file.file);
    system::remove_file(file.path);  // nothing half-written left behind
    delete r;
    return;
  }
  r->pairs = reinterpret_cast<format::CalibrationPair*>(static_cast<unsigned char*>(mapped) +
                                                        file_header->calibration_offset);
  r->costs = reinterpret_cast<format::ProbeCost*>(static_cast<unsigned char*>(mapped) + cost_offset);
  r->stop = reinterpret_cast<format::StopRecord*>(static_cast<unsigned char*>(mapped) + stop_offset);
  r->supply = reinterpret_cast<format::SupplyRecord*>(static_cast<unsigned char*>(mapped) + supply_offset);
  r->magic = static_cast<const volatile char*>(mapped);
  install_bus_guard(mapped, header.size(), printable(r->path).c_str());
  learn_signal_returns();
  system::enable_thread_end();
  recorder = r;
  add_pair(*r);
  prepare_first_chunks(*r);

  // The helper takes no signal of the program's (system::start_thread).
  if (system::start_thread(helper_main, nullptr)) {
    system::Locked lock(r->mutex);
    r->helpers = 1;
    r->supply->helpers = 1;
    r->second_parked = true;
  }
  bool parked;
  {
    system::Locked lock(r->mutex);
    parked = r->second_parked;
  }
  if (parked && !system::start_thread(helper_main, r)) {
    system::Locked lock(r->mutex);
    r->second_parked = false;
  }

  // A child of fork would write into its parent's chunks: it records nothing.
  system::on_fork_child([] {
    __atomic_store_n(&recording, 0u, __ATOMIC_RELAXED);
    set_current_thread_state(nullptr);
  });
  __atomic_store_n(&recording, 1u, __ATOMIC_RELEASE);
}

// What a probe call costs the program, timed through the real entry points
// into a scratch thread state whose records go nowhere, so that a report can
// subtract it. At the end rather than at load, so the program's start waits
// for nothing; about 1 ms. Each kind: kRounds rounds of kCalls calls after one
// that defines the ids, the median round kept (an interrupt spoils only one).
//
// A handler block's probe walks the stack each time, so it gets fewer calls.
void measure_probe_costs(Recorder& r) {
  constexpr std::uintptr_t kCalls = 1000;
  constexpr std::uintptr_t kCatchCalls = 50;
  constexpr int kRounds = 9;
  // Room for a round's events and its Defines and Time record; a full scratch
  // chunk would send the slow path to the real chunk pool.
  constexpr std::size_t kScratchBytes = 65536;
  static_assert(sizeof(format::ChunkHeader) + (kCalls + 8) * kLongBytes + format::kChunkReserve <= kScratchBytes);
  static constexpr struct {
    void (*entry)();
    std::uintptr_t arguments;
  } kProbes[] = {
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) {&probe, arguments},
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
  };
  static_assert(std::size(kProbes) == format::kProbeKinds);
  if (r.costs == nullptr || __atomic_load_n(&recording, __ATOMIC_ACQUIRE) == 0 || trace_file_lost()) return;
  void* scratch_state = system::allocate_pages(sizeof(ThreadState));
  void* scratch = system::allocate_pages(kScratchBytes);
  if (scratch_state != nullptr && scratch != nullptr) {
    auto* state = static_cast<ThreadState*>(scratch_state);
    forget_ids(*state);
    state->chunk = static_cast<format::ChunkHeader*>(scratch);
    // A signal handler's probe would record into the scratch state and be
    // lost: signals wait until the thread has its own state back.
    const system::SignalsHeld held;
    ThreadState* const own = own_thread_state();
    set_current_thread_state(state);
    for (std::uint32_t kind = 0; kind < format::kProbeKinds; ++kind) {
      const std::uintptr_t calls = kind == kKindCatch ? kCatchCalls : kCalls;
      std::uint64_t rounds[kRounds + 1];
      for (auto& ticks : rounds) {
        state->cursor = reinterpret_cast<std::uintptr_t>(scratch) + sizeof(format::ChunkHeader);
        state->end = reinterpret_cast<std::uintptr_t>(scratch) + kScratchBytes;
        state->limit = state->end - format::kChunkReserve;
        const std::uint64_t start = read_counter();
        ombrel_probe_loop(kProbes[kind].entry, kProbes[kind].arguments, calls,
                          reinterpret_cast<std::uintptr_t>(kProbes[kind].entry),
                          reinterpret_cast<std::uintptr_t>(&measure_probe_costs));
        ticks = read_counter() - start;
      }
      std::sort(rounds + 1, rounds + kRounds + 1);
      auto& cost = r.costs[kind];
      __atomic_store_n(&cost.valid, 0u, __ATOMIC_RELEASE);
      cost.ticks = rounds[1 + kRounds / 2];
      cost.calls = static_cast<std::uint32_t>(calls);
      __atomic_store_n(&cost.valid, format::kCostValid, __ATOMIC_RELEASE);
    }
    set_current_thread_state(own);
  }
  if (scratch_state != nullptr) system::free_pages(scratch_state, sizeof(ThreadState));
  if (scratch != nullptr) system::free_pages(scratch, kScratchBytes);
}

// The chunks prepared ahead and never used leave the file, so that it is no
// larger than its data: those past the last chunk a thread took are cut
// off, those between threads' chunks give their space back (their headers
// stay, so the chunks can still be walked). Safe while other threads still
// run: no thread owns a chunk at or past used_end, the helpers are let
// finish the ones they prepare, and a chunk wanted later is added at the new
// end.
void trim_unused_chunks(Recorder& r) {
  system::Locked lock(r.mutex);
  r.closing = true;
  // Where the helpers are gone already (Windows), a chunk one was preparing
  // stays as it was left, its header stating its size: nothing to wait for,
  // and nothing runs past the end any more.
  const bool helpers_run = system::threads_run_at_process_end();
  if (helpers_run) {
    const std::uint64_t until = system::monotonic_ns() + 1'000'000'000;
    while (r.preparing_total > 0) {
      if (!r.helper_idle.wait_until(r.mutex, until)) break;
    }
  }
  // A cut the file grew back over since took no store into a page past its
  // end: the chunks' headers say it.
  if (r.preparing_total == 0 && helpers_run && !trace_file_lost() &&
      !chunks_intact(r.file, r.chunk_area_offset, r.next_offset)) {
    declare_trace_lost();
  }
  const bool may_cut = (r.preparing_total == 0 || !helpers_run) && !trace_file_lost();
  for (std::size_t c = 0; c < r.classes; ++c) {
    for (const auto& chunk : r.ready[c]) {
      system::unmap_file(chunk.memory, chunk.size);
      r.ready_bytes -= chunk.size;
      if (may_cut && chunk.offset < r.used_end) {
        system::release_file_range(r.file, chunk.offset + format::kChunkGranule, chunk.size - format::kChunkGranule);
      }
    }
    r.ready[c].clear();
  }
  // Not safe to cut while a helper maps past the end; nothing to cut in a
  // file someone else has cut.
  if (!may_cut) return;
  // Ended threads' last chunks the helpers have not got to: their unused
  // space goes back all the same (they stay mapped until the process ends).
  for (const RetiredChunk& chunk : r.retired) release_unused_part(r, chunk);
  if (!helpers_run) {
    unmap_every_view(r);
    r.retired.clear();  // unmapped with the rest
  }
  if (system::resize_file(r.file, r.used_end)) {
    r.next_offset = r.used_end;
    lower_floor_locked(r, r.used_end);
  }
}

}  // namespace

void system::on_process_start() { start_recording(); }

void system::on_process_end() {
  if (recorder == nullptr || recorder->pid != system::process_id()) return;
  // The ending thread's name as it is now, as a thread's end records it.
  if (ThreadState* state = own_thread_state(); state != nullptr && state->chunk != nullptr && !trace_file_lost()) {
    system::thread_name(state->chunk->thread_name);
  }
  if (!system::threads_run_at_process_end()) {
    // The other threads were ended wherever they were: one that held the
    // lock holds it for ever, and what it guards may be half-changed. The
    // end goes without what needs it (the probes' cost, the last pair) and
    // still cuts the chunks prepared ahead: the chunks threads took end at
    // used_end, which only grows.
    if (!recorder->mutex.try_lock()) {
      if (!trace_file_lost()) {
        unmap_every_view(*recorder);
        system::resize_file(recorder->file, __atomic_load_n(&recorder->used_end, __ATOMIC_RELAXED));
      }
      return;
    }
    recorder->mutex.unlock();
  }
  measure_probe_costs(*recorder);
  add_pair(*recorder);
  trim_unused_chunks(*recorder);
}

void system::on_thread_end(void* state) {
  if (state == &unserved_thread_state) {
    set_current_thread_state(nullptr);
    return;
  }
  release_thread_state(state);
}

}  // namespace ombrel::runtime

using namespace ombrel::runtime;

// `third`: the destination of the two-argument probes; the function's own
// return address for the entry probe; the probe's return address for a
// handler block's.
extern "C" void ombrel_slow_path(std::uint32_t kind, std::uintptr_t function, std::uintptr_t third) {
  if (__atomic_load_n(&recording, __ATOMIC_ACQUIRE) == 0 || recorder == nullptr) return;
  ThreadState* state = own_thread_state();
  if (state == &unserved_thread_state) {
    if (recorder->stop != nullptr) add_to_counter(&recorder->stop->events_without_chunk, 1);
    return;
  }
  if (state != nullptr && state->busy != kIdle) {
    if (!record_interrupting(state, kind, function, third)) record_in_new_chunk(*recorder, *state, kind, function, third);
    return;
  }
  if (state != nullptr && state->stopped != 0) {
    count_stopped(*recorder, *state);
    return;
  }
  std::uintptr_t destination = third;
  Mark mark;
  if (kind == kKindEnter) {
    if (is_signal_return(third)) mark.flags = format::kMarkAsyncEntry;
    destination = 0;
  } else if (kind == kKindCatch) {
    destination = 0;
    if (state != nullptr && state->walking == 0) {
      // The walk touches nothing of the thread's recording, and it is long:
      // a signal handler's probes meanwhile record as ordinary ones.
      state->walking = 1;
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      mark.live_activations = live_activations(function, third);
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      state->walking = 0;
    }
  }
  if (state != nullptr) {
    // Most slow events only need an id defined or a Time record: the full
    // append, still interruptible like the fast path.
    state->busy = kInFastPath;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    const bool recorded = append_event(state, kind, function, destination, mark);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    state->busy = kIdle;
    if (recorded) return;
  }
  // A signal handler's probe would find the thread between chunks and could
  // only drop its event: signals wait until the switch is done.
  const system::SignalsHeld held;
  if (state == nullptr) {
    state = create_thread_state(*recorder);
    if (state == nullptr) {
      leave_unserved(*recorder);
      return;
    }
    set_current_thread_state(state);
  }
  state->busy = kInSlowPath;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (!append_event(state, kind, function, destination, mark)) {
    int error = 0;
    if (switch_chunk(*recorder, *state, error)) {
      append_event(state, kind, function, destination, mark);
    } else if (!trace_file_lost()) {
      stop_thread(*recorder, *state, error);
    }
  }
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  state->busy = kIdle;
}
