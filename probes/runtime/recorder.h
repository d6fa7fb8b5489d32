// The recorder's process-wide state, which the slow path, the chunk pool
// and its helpers, and the process's end share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chunk_classes.h"
#include "probes/trace_format.h"
#include "system.h"
#include "thread_state.h"
#include "trace_file.h"

namespace ombrel::runtime {

// A chunk a thread is done with, for a helper to unmap. `kept`: the bytes
// that hold records; past them (an ended thread's last chunk) the chunk's
// space goes back to the file system first.
struct RetiredChunk {
  void* memory = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t kept = 0;
};

// Everything the slow path and the helpers share. Allocated once and never
// destroyed: a helper may still wait on it while the process exits. The
// chunk supply's counts (chunk_classes.h) are under mutex.
struct Recorder : ChunkSupply {
  system::NativeFile file = system::kNoFile;
  std::string path;
  std::string output_pattern;  // OMBREL_OUTPUT as set (Settings::output_pattern)
  bool switches = true;        // the threads' context switches are wanted (Settings::switches)
  std::uint32_t pid = 0;
  std::uint64_t chunk_area_offset = 0;
  std::uint64_t next_offset = 0;  // under mutex: just past the last chunk added to the file
  // What the file holds for certain: the headers of the chunks added, and the
  // chunks written with zeros. Shorter than this, someone else cut it.
  // Raised without the lock (raise_floor), lowered under it where the
  // runtime shortens the file.
  std::uint64_t file_floor = 0;
  trace_format::CalibrationPair* pairs = nullptr;
  std::uint32_t pair_capacity = 0;
  std::uint32_t pairs_taken = 0;  // under mutex
  trace_format::ProbeCost* costs = nullptr;  // ombrel::probes::kAllKinds, in the mapped header
  trace_format::StopRecord* stop = nullptr;  // in the mapped header
  trace_format::SupplyRecord* supply = nullptr;  // in the mapped header, under mutex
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
  // Helper threads. One works from the recording's start; a second, started
  // with it, once threads find the chunks they want missing
  // (chunk_helpers.cpp).
  std::uint32_t helpers = 0;      // under mutex: at work
  bool second_parked = false;     // under mutex: the second helper waits to be wanted
  static constexpr std::uint32_t kMaxHelpers = 2;
  bool reported_short = false;  // under mutex
  // Its line, made at the start: it is said on a program thread, which
  // should not allocate then (see start_recording).
  std::string short_line;
};

// Null until recording starts (recorder.cpp); in a child of fork, the
// child's own from the fork on (fork_child.cpp).
extern Recorder* recorder OMBREL_HIDDEN;

// A recorder for `file`, its header written and mapped and guarded; null,
// the problem said and the file removed, when it cannot be. `fork`: the
// child of fork's section, or null (recorder.cpp).
Recorder* open_recorder(const TraceFile& file, const std::string& output_pattern, std::uint32_t largest_chunk,
                        bool switches, const trace_format::ForkRecord* fork);
// Makes `r` the process's recorder: its first chunks ready, its helpers
// started. Recording is still off.
void run_recorder(Recorder& r);

// Registers the recorder's fork handlers, once (fork_child.cpp).
void watch_forks();

}  // namespace ombrel::runtime
