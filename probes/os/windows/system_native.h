// The inline and typed part of the system interface on Windows (system.h).
// No <windows.h> here: the fast path includes this, and the Win32 types stay
// in system.cpp beside it.
#pragma once

#include <cstdint>

#include "thread_state_layout.h"

// PE exports only what the DLL's .def lists: there is nothing to hide.
#define OMBREL_HIDDEN

namespace ombrel::runtime {

struct ThreadState;

// The thread's state lives in a TEB TLS slot: the TEB's TlsSlots array, at
// %fs:0xe10 on i386, indexed by the slot TlsAlloc gave at start (one of the
// first 64, which need no expansion array). One load of the index and one
// %fs-relative load, about 3.7 ns under Wine; __thread would be emutls, a
// call of about 50 ns. Not read before recording is on. The entry points'
// assembly reads the index by its plain name. A new thread's slot holds 0:
// the entry points test for it (no no_thread_state here).
extern std::uint32_t thread_state_slot __asm__(THREAD_STATE_SLOT_SYMBOL_NAME);

[[gnu::always_inline]] inline ThreadState* raw_thread_state() {
  ThreadState* state;
  // volatile: TlsSetValue writes the slot behind the compiler's back.
  asm volatile("movl %%fs:0xe10(,%1,4), %0" : "=r"(state) : "r"(thread_state_slot));
  return state;
}
void set_current_thread_state(ThreadState* state);

namespace system {

using NativeFile = void*;  // a HANDLE
inline const NativeFile kNoFile = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
inline constexpr const char* kNativePathSeparators = "/\\";
// No exec: a trace with this pid is an earlier process's, whose id the
// system gave out again (Wine does so at once).
inline constexpr bool kNativeExecKeepsPid = false;

// An SRWLOCK.
class Mutex {
 public:
  void lock();
  void unlock();
  bool try_lock();
  void** native() { return &lock_; }

 private:
  void* lock_ = nullptr;  // SRWLOCK_INIT
};

// A CONDITION_VARIABLE.
class Condition {
 public:
  void broadcast();
  // Waits, `mutex` held, until woken or the monotonic clock reaches
  // `deadline_ns`; false at the deadline.
  bool wait_until(Mutex& mutex, std::uint64_t deadline_ns);

 private:
  void* condition_ = nullptr;  // CONDITION_VARIABLE_INIT
};

// Windows has no signals that run code on a thread of the program's.
class SignalsHeld {
 public:
  SignalsHeld() {}  // user-provided: a held scope is no unused variable
  ~SignalsHeld() {}
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
};

}  // namespace system
}  // namespace ombrel::runtime
