// What the recorder learns from the stack, on Windows. There are no signal
// handlers, so no function is entered from a signal-return trampoline: both
// stay all ones, as on Linux before they are learnt, which no return address
// is.
//
// A handler block's activations are counted with libgcc's unwinder, as on
// Linux, through the call-frame information of every frame. The unwinder
// trusts that information: hand-written code whose information does not
// describe its frame sends it to read anywhere (and where a frame has none,
// mingw's libgcc reads the code before its return address). While a thread
// walks, a vectored exception handler of the runtime's stands first: an
// access violation on that thread resumes it in a stub that jumps back to
// the walk's start (the walk then counts nothing); any other exception, or
// one on another thread, goes on to the program's handlers as without it.
// The handler is there only for the walk's length, and walks take turns.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "signal_entry.h"
#include "stack_walk.h"
#include "thread_state.h"

namespace ombrel::runtime {

std::uintptr_t signal_returns[2] = {~std::uintptr_t{0}, ~std::uintptr_t{0}};
std::uintptr_t signal_return_range[2] = {~std::uintptr_t{0}, 0};

namespace {

SRWLOCK walk_lock = SRWLOCK_INIT;
DWORD walker;            // under walk_lock: the walking thread's id
void* escape[5];         // under walk_lock: __builtin_setjmp's buffer

__attribute__((noreturn, noinline)) void leave_walk() { __builtin_longjmp(escape, 1); }

LONG WINAPI on_walk_fault(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if ((code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_IN_PAGE_ERROR) ||
      GetCurrentThreadId() != __atomic_load_n(&walker, __ATOMIC_ACQUIRE)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // On the faulting stack, which stays valid; the stub leaves it for the
  // walk's start.
  exception->ContextRecord->Eip = reinterpret_cast<DWORD>(&leave_walk);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Walks the calling thread's stack with the guard standing; false when the
// walk faulted.
__attribute__((noinline)) bool guarded_walk(ActivationWalk& walk) {
  AcquireSRWLockExclusive(&walk_lock);
  void* const handler = AddVectoredExceptionHandler(1, on_walk_fault);
  bool whole = false;
  if (handler != nullptr) {
    __atomic_store_n(&walker, GetCurrentThreadId(), __ATOMIC_RELEASE);
    if (__builtin_setjmp(escape) == 0) {
      _Unwind_Backtrace(count_activation, &walk);
      whole = true;
    }
    __atomic_store_n(&walker, 0, __ATOMIC_RELEASE);
    RemoveVectoredExceptionHandler(handler);
  }
  ReleaseSRWLockExclusive(&walk_lock);
  return whole;
}

}  // namespace

void learn_signal_returns() {}

std::uint32_t live_activations(std::uintptr_t function, std::uintptr_t probe_return) {
  ActivationWalk walk(function, probe_return);
  return guarded_walk(walk) ? walk.activations() : 0;
}

void hold_walks_for_fork() {}
void release_walks_after_fork(bool) {}

}  // namespace ombrel::runtime
