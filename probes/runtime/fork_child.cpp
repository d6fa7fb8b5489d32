// A child of fork records into a trace of its own. The child has one
// thread, the one that forked, and a copy of everything else: the parent's
// recorder, whose lock another thread may have held, and views of the
// parent's file that it must never store into. So the child leaves all of
// that behind and starts a recorder as the process's start does, with a
// header that names the parent and the thread that came along, which goes
// on inside functions it entered before the fork.
#include <cerrno>
#include <cstring>

#include "bus_guard.h"
#include "common/printable.h"
#include "recorder.h"
#include "report.h"
#include "signal_entry.h"
#include "thread_states.h"
#include "trace_file.h"

namespace ombrel::runtime {

namespace {

// With the lock held across the fork, no other thread is inside the
// recorder when the child is made: the child's copy of it (its lists, its
// spare states) is whole. The parent's recorder is the same from start to
// end; only a child makes another.
void before_fork() {
  if (recorder != nullptr) recorder->mutex.lock();
  hold_walks_for_fork();
}

void after_fork_in_parent() {
  release_walks_after_fork(false);
  if (recorder != nullptr) recorder->mutex.unlock();
}

// What the parent's recorder holds that the child can give back: its
// views of the parent's file (the chunks of threads that did not come
// along among them), its descriptor, whose copy would keep the parent's
// lock on the file alive past the parent's end, and the thread states.
void leave_parents_recorder(Recorder* parent) {
  ThreadState* const inherited = own_thread_state();
  set_current_thread_state(nullptr);
  system::register_thread_state(nullptr);
  set_current_chunk(nullptr, 0);
  system::unmap_views_of(parent->file);
  system::close_file(parent->file);
  for (ThreadState* spare : parent->spare_states) system::free_pages(spare, sizeof(ThreadState));
  if (inherited != nullptr && inherited != &unserved_thread_state) system::free_pages(inherited, sizeof(ThreadState));
  delete parent;  // no helper runs in the child to wait on it
}

void after_fork_in_child() {
  // The parent's mode (its filter's bits, or off for a stop) goes on in the
  // child once it has a recorder of its own.
  const std::uint32_t mode = __atomic_load_n(&recording, __ATOMIC_RELAXED);
  __atomic_store_n(&recording, 0u, __ATOMIC_RELAXED);
  release_walks_after_fork(true);
  Recorder* const parent = recorder;
  if (parent == nullptr) return;
  parent->mutex.unlock();  // this thread's, taken before the fork
  recorder = nullptr;
  const std::string pattern = parent->output_pattern;
  const std::uint32_t largest_chunk = parent->largest_chunk;
  const bool switches = parent->switches;
  const std::uint32_t parent_pid = parent->pid;
  leave_parents_recorder(parent);

  // A setting with "%p" names a file of the child's own; without it the
  // name is the parent's, and the child records beside it, never over it
  // (the parent may have ended already and left it unlocked).
  const std::uint32_t pid = system::process_id();
  const std::string wanted = expand_output(pattern, pid);
  const bool own_name = wanted != expand_output(pattern, parent_pid);
  const TraceFile file = own_name ? create_trace_file(wanted, pid) : create_trace_file_beside(wanted, pid);
  if (file.file == system::kNoFile) {
    report("trace file", file.path, std::strerror(errno));
    return;
  }
  if (!own_name || !file.detour.empty()) {
    const std::string why =
        !file.detour.empty() ? file.detour : "recorded by the parent of this forked process (pid " + std::to_string(parent_pid) + ")";
    system::write_error("ombrel: warning: trace file '" + printable(wanted) + "': " + why + "; recording to '" +
                        printable(file.path) + "'\n");
  }
  const trace_format::ForkRecord fork{parent_pid, system::thread_id()};
  Recorder* const r = open_recorder(file, pattern, largest_chunk, switches, &fork);
  if (r == nullptr) return;
  run_recorder(*r);
  __atomic_store_n(&recording, mode, __ATOMIC_RELEASE);
}

}  // namespace

void watch_forks() { system::on_fork(before_fork, after_fork_in_parent, after_fork_in_child); }

}  // namespace ombrel::runtime
