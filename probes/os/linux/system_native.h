// The inline and typed part of the system interface on Linux (system.h).
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "thread_state_layout.h"

// The library's own symbols that other objects of it refer to, kept out of
// its dynamic symbol table.
#define OMBREL_HIDDEN __attribute__((visibility("hidden")))

namespace ombrel::runtime {

struct ThreadState;

// Initial-exec: a shared library's thread-locals would otherwise go through
// __tls_get_addr, a library call in the fast path. One %gs- or %fs-relative
// load; the entry points' assembly reads it by its plain name.
// Never null: no_thread_state (thread_state.h) stands for none, so that the
// entry points need no null test.
extern __thread ThreadState* thread_state __asm__(THREAD_STATE_SYMBOL_NAME) __attribute__((tls_model("initial-exec")));
extern ThreadState no_thread_state OMBREL_HIDDEN;

[[gnu::always_inline]] inline ThreadState* raw_thread_state() { return thread_state; }
[[gnu::always_inline]] inline void set_current_thread_state(ThreadState* state) {
  thread_state = state != nullptr ? state : &no_thread_state;
}

namespace system {

using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;
inline constexpr const char* kNativePathSeparators = "/";
// exec runs a new program in the same process, under the same pid: a trace
// at the path with this pid may be this very process's, from before.
inline constexpr bool kNativeExecKeepsPid = true;

class Mutex {
 public:
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class Condition {
 public:
  void broadcast() { pthread_cond_broadcast(&condition_); }
  // Waits, `mutex` held, until woken or the monotonic clock reaches
  // `deadline_ns`; false at the deadline.
  bool wait_until(Mutex& mutex, std::uint64_t deadline_ns) {
    const timespec until{static_cast<time_t>(deadline_ns / 1000000000u), static_cast<long>(deadline_ns % 1000000000u)};
    return pthread_cond_clockwait(&condition_, mutex.native(), CLOCK_MONOTONIC, &until) != ETIMEDOUT;
  }

 private:
  pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
};

// Every signal but SIGBUS held back for the object's life, so that no probe
// of a signal handler finds the recorder half-way; SIGBUS, which would end
// the process if it came blocked, stays open for the guard of the mapped
// trace (bus_guard.h).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGBUS);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace system
}  // namespace ombrel::runtime
