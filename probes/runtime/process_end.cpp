// The recording's end: the probes' cost measured, the last pair, and the
// chunks prepared ahead and never used cut from the file.
#include "bus_guard.h"
#include "calibration.h"
#include "chunk_pool.h"
#include "control.h"
#include "probe_costs.h"
#include "recorder.h"
#include "switches.h"
#include "thread_states.h"
#include "trace_file.h"

namespace ombrel::runtime {

namespace format = trace_format;

namespace {

// At a Windows process end every other thread is gone, and Wine refuses to
// shorten a file while any view of it is mapped (Windows only below a mapped
// section): recording stops, and every view of the file goes, the header's,
// the threads' chunks' and any a helper or thread was preparing when it was
// ended, so that the cut can be made. Touches nothing the lock guards.
void unmap_every_view(Recorder& r) {
  control::end();
  __atomic_store_n(&recording, 0u, __ATOMIC_RELEASE);
  if (r.magic == nullptr) return;
  system::unmap_all_views(const_cast<char*>(r.magic));
  r.magic = nullptr;
  r.pairs = nullptr;
  r.costs = nullptr;
  r.stop = nullptr;
  r.supply = nullptr;
  switches::forget_record();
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

void system::on_process_end() {
  if (recorder == nullptr || recorder->pid != system::process_id()) return;
  // The ending thread's name as it is now, as a thread's end records it.
  if (ThreadState* state = own_thread_state(); state != nullptr && state->chunk != nullptr && !trace_file_lost()) {
    system::thread_name(state->chunk->thread_name);
    drain_last_switches(*state);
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

}  // namespace ombrel::runtime
