// The threads' states: made at a thread's first event, kept for new threads
// when it ends, and moved from chunk to chunk.
#pragma once

#include "recorder.h"
#include "thread_state.h"

namespace ombrel::runtime {

// A thread the recorder could not serve (no room for its state): always
// busy, so that its probes leave it to the slow path, which counts them.
extern ThreadState unserved_thread_state OMBREL_HIDDEN;

// A fresh state, registered for the thread's end; null without room.
ThreadState* create_thread_state(Recorder& r);
void release_thread_state(void* memory);
// The thread's switches since its last chunk switch, into that chunk, where
// the thread or the process ends: a reader reads a thread's last chunk whole
// for them.
void drain_last_switches(ThreadState& state);

// The thread's next chunk; false, with `error` set when there is none.
bool switch_chunk(Recorder& r, ThreadState& state, int& error, bool under_probe = false);

}  // namespace ombrel::runtime
