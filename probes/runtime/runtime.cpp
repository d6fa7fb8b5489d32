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
  std::uint32_t chunk_size = format::kDefaultChunkSize;
  std::string output;
};

// A chunk mapped and populated ahead, and where it lies in the file.
struct PreparedChunk {
  void* memory = nullptr;
  std::uint64_t index = 0;
};

// Everything the slow path and the helper share. Allocated once and never
// destroyed: the helper may still wait on it while the process exits.
struct Recorder {
  system::NativeFile file = system::kNoFile;
  std::string path;
  std::uint32_t pid = 0;
  std::uint32_t chunk_size = 0;
  std::uint64_t chunk_area_offset = 0;
  std::uint64_t next_chunk = 0;  // under mutex
  format::CalibrationPair* pairs = nullptr;
  std::uint32_t pair_capacity = 0;
  std::uint32_t pairs_taken = 0;  // under mutex
  format::ProbeCost* costs = nullptr;  // kProbeKinds, in the mapped header
  format::StopRecord* stop = nullptr;  // in the mapped header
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
  // Prepared chunks, under mutex, oldest first: taking them in file order
  // leaves the unused ones at the file's end, where a normal end cuts them.
  std::vector<PreparedChunk> ready;
  std::uint64_t used_end = 0;     // under mutex: chunks below this index belong to threads
  std::uint32_t preparing = 0;    // under mutex: chunks the helpers are mapping, past used_end
  std::vector<void*> retired;     // under mutex: chunks threads are done with, for the helpers to unmap
  bool closing = false;           // under mutex: the process ends; the helper prepares no more
  system::Condition helper_idle;
  std::size_t ready_target = 4;   // ready and being prepared
  // More helpers populate side by side (two reach ~2 GB/s of one file's pages
  // on ext4, one ~1.3 GB/s), but each is a thread of the profiler's own in
  // the program; one it is.
  static constexpr int kHelpers = 1;
};
Recorder* recorder;

// One line on standard error, in one write, for a problem the program cannot
// see: the runtime never stops the program it records.
void report(const std::string& what, const std::string& value, const std::string& cause,
            const char* outcome = "recording is off") {
  system::write_error("ombrel: error: " + what + " '" + value + "': " + cause + "; " + outcome + "\n");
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
    settings.chunk_size = static_cast<std::uint32_t>(size);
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
                                        std::uint64_t& cost_offset, std::uint64_t& stop_offset) {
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

// Chunk `index` made part of the file, mapped and with its pages populated,
// or nullptr with errno set. Not under the lock. Reserving the space first
// makes a full disk fail here, not as a fault at some store of the
// program's; the populating is most of the cost (system.h). On tmpfs the
// reservation allocates the pages too (~0.2 ms per MiB), which takers of
// ready chunks must not wait for: the helper makes chunks ahead.
void* map_chunk(Recorder& r, std::uint64_t index) {
  const std::uint64_t offset = r.chunk_area_offset + index * r.chunk_size;
  if (trace_file_lost()) {
    errno = EIO;
    return nullptr;
  }
  if (!system::extend_file(r.file, offset, r.chunk_size, r.mutex)) return nullptr;
  if (file_was_cut(r)) {
    declare_trace_lost();
    errno = EIO;
    return nullptr;
  }
  return system::map_file(r.file, offset, r.chunk_size, true);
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

// Chunk `index` could not be made (a full disk, no address space). Its
// index is given back when it was the last one taken, and the file's end is
// put on a chunk boundary again (a failed fallocate may leave part of it), so
// the trace stays readable. One line, once: threads go on recording into
// the chunks they have and those prepared, and then stop, each with a mark.
void chunk_failed_locked(Recorder& r, std::uint64_t index, int error) {
  if (trace_file_lost()) return;  // said already; the file is not ours to mend
  const std::uint64_t boundary = r.chunk_area_offset + index * r.chunk_size;
  std::uint64_t size = 0;
  if (index + 1 == r.next_chunk) {
    r.next_chunk = index;
    if (system::file_size(r.file, size) && size > boundary) system::resize_file(r.file, boundary);
  } else if (system::file_size(r.file, size)) {
    const std::uint64_t area = size > r.chunk_area_offset ? size - r.chunk_area_offset : 0;
    if (area % r.chunk_size != 0) {
      system::resize_file(r.file, r.chunk_area_offset + (area / r.chunk_size + 1) * r.chunk_size);
    }
  }
  r.exhausted = true;
  if (r.error == 0) r.error = error;
  if (!r.reported_exhausted) {
    r.reported_exhausted = true;
    report("trace file", r.path, "cannot add chunk " + std::to_string(index) + ": " + std::strerror(error),
           "each thread records until its chunk is full, and the trace says where it stopped");
  }
}

PreparedChunk take_chunk(Recorder& r) {
  PreparedChunk taken;
  {
    system::Locked lock(r.mutex);
    if (!r.ready.empty()) {
      taken = r.ready.front();
      r.ready.erase(r.ready.begin());
      r.used_end = std::max(r.used_end, taken.index + 1);
      r.wake.broadcast();
      return taken;
    }
    if (r.exhausted) return taken;
    // The helpers fell behind: make one here rather than lose events.
    taken.index = r.next_chunk++;
    r.used_end = std::max(r.used_end, taken.index + 1);
  }
  taken.memory = map_chunk(r, taken.index);
  if (taken.memory == nullptr) {
    const int error = errno;
    system::Locked lock(r.mutex);
    chunk_failed_locked(r, taken.index, error);
    // No thread owns it: the used chunks end below it, unless others were
    // taken since.
    if (r.used_end == taken.index + 1) r.used_end = taken.index;
  }
  return taken;
}

// The helpers: keep chunks ready, unmap the chunks threads are done with,
// and (the first helper) add calibration pairs soon after start and then now
// and then, so that even a short run has two. One helper populates about
// 1.3 GB/s of a file's pages on ext4 (2 GB/s on tmpfs), while four threads
// recording at full speed fill about 2 GB/s of chunks: past that, threads
// make their own chunks, at ~1 ms each.
void helper_main(void* argument) {
  Recorder& r = *recorder;
  const bool takes_pairs = argument == nullptr;
  const std::uint64_t start = system::monotonic_ns();
  std::uint64_t next_pair_after = 2'000'000;  // ns after start: 2 ms, then ×10 up to 10 s
  system::Locked lock(r.mutex);
  for (;;) {
    for (;;) {
      if (!r.retired.empty()) {
        void* chunk = r.retired.back();
        r.retired.pop_back();
        lock.unlock();
        system::unmap_file(chunk, r.chunk_size);
        lock.lock();
        continue;
      }
      if (r.ready.size() + r.preparing >= r.ready_target || r.exhausted || r.closing) break;
      const std::uint64_t index = r.next_chunk++;
      ++r.preparing;
      lock.unlock();
      void* chunk = map_chunk(r, index);
      const int error = errno;
      lock.lock();
      --r.preparing;
      r.helper_idle.broadcast();
      if (r.closing) {
        // The end of the file is being cut: this chunk is not part of it.
        if (chunk != nullptr) system::unmap_file(chunk, r.chunk_size);
        break;
      }
      if (chunk == nullptr) {
        chunk_failed_locked(r, index, error);
        break;
      }
      // In file order, so that those never used are the file's last.
      auto at = r.ready.begin();
      while (at != r.ready.end() && at->index < index) ++at;
      r.ready.insert(at, {chunk, index});
    }
    const std::uint64_t now = system::monotonic_ns();
    if (takes_pairs && now - start >= next_pair_after) {
      add_pair_locked(r);
      next_pair_after = std::min<std::uint64_t>(next_pair_after * 10, 10'000'000'000) + (now - start);
    }
    r.wake.wait_until(r.mutex, start + next_pair_after);
  }
}

// An ended thread's chunk stays in the file but leaves the address space;
// without this a program that starts many threads would run out of it on
// i386. A probe after this (a later thread-exit destructor) starts afresh.
//
// The chunk's pages past the thread's last record go back to the file
// system (a hole reads as empty slots), so that a short thread costs the
// file its few pages rather than a chunk, and a full file system gets room
// for the threads that still record.
void release_thread_state(void* memory) {
  auto* state = static_cast<ThreadState*>(memory);
  set_current_thread_state(nullptr);
  Recorder& r = *recorder;
  if (state->chunk != nullptr) {
    const auto begin = reinterpret_cast<std::uintptr_t>(state->chunk);
    const std::uint64_t used = std::min<std::uint64_t>(state->cursor - begin, r.chunk_size);
    const std::uint64_t kept = (used + format::kChunkGranule - 1) / format::kChunkGranule * format::kChunkGranule;
    if (kept < r.chunk_size && !trace_file_lost() &&
        system::release_file_range(r.file, state->chunk_offset + kept, r.chunk_size - kept)) {
      system::Locked lock(r.mutex);
      if (r.exhausted) {
        r.exhausted = false;
        r.wake.broadcast();
      }
    }
    system::unmap_file(state->chunk, r.chunk_size);
  }
  system::free_pages(state, sizeof(ThreadState));
}

ThreadState* create_thread_state(Recorder& r) {
  void* memory = system::allocate_pages(sizeof(ThreadState));
  if (memory == nullptr) return nullptr;
  auto* state = static_cast<ThreadState*>(memory);
  state->busy = kInSlowPath;
  for (auto& id : state->function_ids) id = ~std::uintptr_t{0};
  for (auto& id : state->destination_ids) id = ~std::uintptr_t{0};
  system::own_thread_state(state);
  system::Locked lock(r.mutex);
  state->thread_index = r.next_thread++;
  return state;
}

bool switch_chunk(Recorder& r, ThreadState& state) {
  if (file_was_cut(r)) declare_trace_lost();
  if (trace_file_lost()) return false;
  const PreparedChunk taken = take_chunk(r);
  void* chunk = taken.memory;
  if (chunk == nullptr) return false;
  set_incoming_chunk(chunk);
  auto* header = static_cast<format::ChunkHeader*>(chunk);
  header->thread_index = state.thread_index;
  header->sequence = state.next_sequence++;
  header->tid = system::thread_id();
  header->base_ticks = read_counter();
  header->lost_events = __atomic_exchange_n(&state.lost_pending, 0u, __ATOMIC_RELAXED);
  system::thread_name(header->thread_name);
  __atomic_store_n(&header->magic, format::kChunkMagic, __ATOMIC_RELEASE);
  void* const old = state.chunk;
  state.chunk = header;
  state.chunk_offset = r.chunk_area_offset + taken.index * r.chunk_size;
  set_incoming_chunk(nullptr);
  state.last_ticks = header->base_ticks;
  state.end = reinterpret_cast<std::uintptr_t>(chunk) + r.chunk_size;
  state.limit = state.end - format::kChunkReserve;
  state.cursor = reinterpret_cast<std::uintptr_t>(chunk) + sizeof(format::ChunkHeader);
  renew_bus_guard();
  {
    // Unmapping a populated 1 MiB chunk takes 60-200 µs (more with more
    // threads, for the TLB shootdowns): a helper does it.
    system::Locked lock(r.mutex);
    if (old != nullptr) {
      r.retired.push_back(old);
      r.wake.broadcast();
    }
    add_pair_locked(r);
  }
  return true;
}

// The thread could get no chunk: from now on its events are counted, in its
// last chunk's header or, without one, in the file header's stop record; its
// last chunk says when it stopped and why. Signals are blocked.
void stop_thread(Recorder& r, ThreadState& state) {
  const std::uint64_t now = read_counter();
  state.stopped = 1;
  int error;
  {
    system::Locked lock(r.mutex);
    error = r.error != 0 ? r.error : ENOSPC;
  }
  const std::uint32_t pending = __atomic_exchange_n(&state.lost_pending, 0u, __ATOMIC_RELAXED);
  if (state.chunk != nullptr) {
    state.chunk->stop_error = static_cast<std::uint32_t>(error);
    __atomic_store_n(&state.chunk->stop_ticks, now, __ATOMIC_RELEASE);
    add_to_counter(&state.chunk->lost_events, static_cast<std::uint32_t>(pending + 1));
  } else if (r.stop != nullptr) {
    __atomic_fetch_add(&r.stop->threads_without_chunk, 1u, __ATOMIC_RELAXED);
    add_to_counter(&r.stop->events_without_chunk, static_cast<std::uint32_t>(pending + 1));
  }
  if (r.stop != nullptr && __atomic_load_n(&r.stop->first_stop_ticks, __ATOMIC_ACQUIRE) == 0) {
    system::Locked lock(r.mutex);
    if (r.stop->first_stop_ticks == 0) {
      r.stop->error = static_cast<std::uint32_t>(error);
      __atomic_store_n(&r.stop->first_stop_ticks, now, __ATOMIC_RELEASE);
    }
  }
}

// One more event of a stopped thread given up.
void count_stopped(Recorder& r, ThreadState& state) {
  if (state.chunk != nullptr) {
    count_lost(state.chunk);
  } else if (r.stop != nullptr) {
    add_to_counter(&r.stop->events_without_chunk, 1);
  }
}

void start_recording() {
  Settings settings;
  if (!parse_settings(settings) || !settings.record) return;
  const TraceFile file = create_trace_file(settings.output, system::process_id());
  if (file.file == system::kNoFile) {
    report("trace file", file.path, std::strerror(errno));
    return;
  }
  if (!file.detour.empty()) {
    system::write_error("ombrel: warning: trace file '" + settings.output + "': " + file.detour +
                        "; recording to '" + file.path + "'\n");
  }
  auto* r = new Recorder;
  r->file = file.file;
  r->path = file.path;
  r->pid = system::process_id();
  r->chunk_size = settings.chunk_size;
  r->pair_capacity = 1024;
  std::uint64_t cost_offset = 0, stop_offset = 0;
  const auto header = build_header(r->chunk_size, r->pair_capacity, cost_offset, stop_offset);
  const auto* file_header = reinterpret_cast<const format::FileHeader*>(header.data());
  r->chunk_area_offset = file_header->chunk_area_offset;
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
  r->magic = static_cast<const volatile char*>(mapped);
  install_bus_guard(mapped, header.size(), r->chunk_size, r->path.c_str());
  learn_signal_returns();
  system::enable_thread_end();
  recorder = r;
  add_pair(*r);

  for (int i = 0; i < Recorder::kHelpers; ++i) system::start_thread(helper_main, i == 0 ? nullptr : r);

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
  static_assert(sizeof(format::ChunkHeader) + (kCalls + 8) * 2 * format::kSlotSize + format::kChunkReserve <=
                kScratchBytes);
  static constexpr struct {
    void (*entry)();
    std::uintptr_t arguments;
  } kProbes[format::kProbeKinds] = {
      {&_CAP_Enter_Function, 1}, {&_CAP_Exit_Function, 1}, {&_CAP_Start_Profiling, 2},
      {&_CAP_End_Profiling, 1}, {&_CAP_Start_Profiling_TailMerge, 2}, {&_CAP_End_Profiling_TailMergeBackStop, 1},
      {&_CAP_Enter_CatchOrFinally, 1},
  };
  if (r.costs == nullptr || __atomic_load_n(&recording, __ATOMIC_ACQUIRE) == 0 || trace_file_lost()) return;
  void* scratch_state = system::allocate_pages(sizeof(ThreadState));
  void* scratch = system::allocate_pages(kScratchBytes);
  if (scratch_state != nullptr && scratch != nullptr) {
    auto* state = static_cast<ThreadState*>(scratch_state);
    for (auto& id : state->function_ids) id = ~std::uintptr_t{0};
    for (auto& id : state->destination_ids) id = ~std::uintptr_t{0};
    state->chunk = static_cast<format::ChunkHeader*>(scratch);
    // A signal handler's probe would record into the scratch state and be
    // lost: signals wait until the thread has its own state back.
    const system::SignalsHeld held;
    ThreadState* const own = current_thread_state();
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
// larger than its data. Safe while other threads still run: no thread owns a
// chunk at or past used_end, the helper is let finish the one it maps, and a
// chunk wanted later is added at the new end.
void trim_unused_chunks(Recorder& r) {
  system::Locked lock(r.mutex);
  r.closing = true;
  // Where the helper is gone already (Windows), a chunk it was mapping stays
  // half-made: nothing to wait for.
  if (system::threads_run_at_process_end()) {
    const std::uint64_t until = system::monotonic_ns() + 1'000'000'000;
    while (r.preparing > 0) {
      if (!r.helper_idle.wait_until(r.mutex, until)) break;
    }
  }
  for (const auto& chunk : r.ready) system::unmap_file(chunk.memory, r.chunk_size);
  r.ready.clear();
  // Not safe to cut while a helper maps past the end; nothing to cut in a
  // file someone else has cut. A helper ended by the system (Windows) may
  // have left the file's end anywhere in the chunk it was adding: the cut
  // puts it back on a chunk boundary.
  if ((r.preparing > 0 && system::threads_run_at_process_end()) || trace_file_lost()) return;
  const std::uint64_t end = r.chunk_area_offset + r.used_end * r.chunk_size;
  if (system::resize_file(r.file, end)) r.next_chunk = r.used_end;
}

}  // namespace

void system::on_process_start() { start_recording(); }

void system::on_process_end() {
  if (recorder == nullptr || recorder->pid != system::process_id()) return;
  if (!system::threads_run_at_process_end()) {
    // The other threads were ended wherever they were: one that held the
    // lock holds it for ever, and the end goes without what needs it.
    if (!recorder->mutex.try_lock()) return;
    recorder->mutex.unlock();
  }
  measure_probe_costs(*recorder);
  add_pair(*recorder);
  trim_unused_chunks(*recorder);
}

void system::on_thread_end(void* state) { release_thread_state(state); }

}  // namespace ombrel::runtime

using namespace ombrel::runtime;

// `third`: the destination of the two-argument probes; the function's own
// return address for the entry probe; the probe's return address for a
// handler block's.
extern "C" void ombrel_slow_path(std::uint32_t kind, std::uintptr_t function, std::uintptr_t third) {
  if (__atomic_load_n(&recording, __ATOMIC_ACQUIRE) == 0 || recorder == nullptr) return;
  ThreadState* state = current_thread_state();
  if (state != nullptr && state->busy != kIdle) {
    record_interrupting(state, kind, function, third);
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
    if (state == nullptr) return;
    set_current_thread_state(state);
  }
  state->busy = kInSlowPath;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (!append_event(state, kind, function, destination, mark)) {
    if (switch_chunk(*recorder, *state)) {
      append_event(state, kind, function, destination, mark);
    } else if (!trace_file_lost()) {
      stop_thread(*recorder, *state);
    }
  }
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  state->busy = kIdle;
}
