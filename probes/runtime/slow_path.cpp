// The probes' way into the recorder when the fast path cannot record: a
// thread's first event, a full chunk, an id to define, an interrupted probe.
#include <cerrno>

#include "bus_guard.h"
#include "call_filter.h"
#include "chunk_pool.h"
#include "control.h"
#include "event_writer.h"
#include "probes/probes.h"
#include "recorder.h"
#include "signal_entry.h"
#include "thread_states.h"

namespace ombrel::runtime {

namespace format = trace_format;

namespace {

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

}  // namespace

}  // namespace ombrel::runtime

using namespace ombrel::runtime;

// `third`: the destination of the two-argument probes; the function's own
// return address for the entry probe; the probe's return address for a
// handler block's.
//
// With a filter set, the name filter decides first (it resolves a function
// it meets for the first time), then, inside the busy state, the depth limit
// and the minimum time (call_filter.h).
extern "C" void ombrel_slow_path(std::uint32_t kind, std::uintptr_t function, std::uintptr_t third) {
  const std::uint32_t mode = __atomic_load_n(&recording, __ATOMIC_ACQUIRE);
  if (mode == 0 || recorder == nullptr) return;
  if ((mode & kRecordingFiltered) != 0 && !control::keeps_by_name(function)) return;
  const bool limits = (mode & kRecordingInCxx) != 0;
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
    if (limits && leave_out_by_limits(state, kind, function)) {
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      state->busy = kIdle;
      return;
    }
    const bool recorded = append_event(state, kind, function, destination, mark);
    if (limits && recorded) recorded_kept(state, kind, function);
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
  if (limits && leave_out_by_limits(state, kind, function)) {
    // Left out: nothing to write.
  } else if (append_event(state, kind, function, destination, mark)) {
    if (limits) recorded_kept(state, kind, function);
  } else {
    int error = 0;
    if (switch_chunk(*recorder, *state, error)) {
      if (append_event(state, kind, function, destination, mark) && limits) recorded_kept(state, kind, function);
    } else if (!trace_file_lost()) {
      stop_thread(*recorder, *state, error);
    }
  }
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  state->busy = kIdle;
}

