#include "signal_entry.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include "stack_walk.h"
#include "thread_state.h"

namespace ombrel::runtime {

std::uintptr_t signal_returns[2] = {~std::uintptr_t{0}, ~std::uintptr_t{0}};
std::uintptr_t signal_return_range[2] = {~std::uintptr_t{0}, 0};

namespace {

volatile std::uintptr_t entered_from;

__attribute__((noinline)) void on_learning_signal(int) {
  entered_from = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

__attribute__((noinline)) void on_learning_signal_with_info(int, siginfo_t*, void*) {
  entered_from = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

// A signal the runtime borrows for a moment at start, before the program runs.
constexpr int kLearningSignal = SIGURG;

std::uintptr_t return_address_of(const struct sigaction& action) {
  struct sigaction previous{};
  if (::sigaction(kLearningSignal, &action, &previous) != 0) return ~std::uintptr_t{0};
  entered_from = ~std::uintptr_t{0};
  ::raise(kLearningSignal);  // delivered before raise returns: the signal is unblocked
  ::sigaction(kLearningSignal, &previous, nullptr);
  return entered_from;
}

// The unwinder trusts each frame's call-frame information; hand-written code
// whose information does not describe its frame sends it to read anywhere.
// While it walks, a fault on this thread ends the walk (uncounted); a fault
// on another thread goes to the program's action as without the guard.
// The guard stands while any thread walks: the first walker puts it in, the
// last takes it out, so that walks on two threads neither save each other's
// guard as the program's action nor take it away under each other.
__thread sigjmp_buf* walk_escape __attribute__((tls_model("initial-exec")));
struct sigaction program_segv{};
pthread_mutex_t walkers_mutex = PTHREAD_MUTEX_INITIALIZER;
int walkers;

void on_walk_fault(int signal, siginfo_t* info, void* context) {
  if (walk_escape != nullptr) siglongjmp(*walk_escape, 1);
  if ((program_segv.sa_flags & SA_SIGINFO) != 0) {
    program_segv.sa_sigaction(signal, info, context);
  } else if (program_segv.sa_handler != SIG_DFL && program_segv.sa_handler != SIG_IGN) {
    program_segv.sa_handler(signal);
  } else {
    ::sigaction(SIGSEGV, &program_segv, nullptr);  // the fault comes again and takes its course
  }
}

}  // namespace

void learn_signal_returns() {
  sigset_t only, previous_mask;
  sigemptyset(&only);
  sigaddset(&only, kLearningSignal);
  pthread_sigmask(SIG_UNBLOCK, &only, &previous_mask);
  struct sigaction plain{};
  plain.sa_handler = on_learning_signal;
  sigemptyset(&plain.sa_mask);
  struct sigaction with_info{};
  with_info.sa_sigaction = on_learning_signal_with_info;
  with_info.sa_flags = SA_SIGINFO;
  sigemptyset(&with_info.sa_mask);
  const std::uintptr_t first = return_address_of(plain);
  const std::uintptr_t second = return_address_of(with_info);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  signal_returns[0] = first;
  signal_returns[1] = second;
  signal_return_range[0] = first < second ? first : second;
  signal_return_range[1] = first < second ? second - first : first - second;
}

std::uint32_t live_activations(std::uintptr_t function, std::uintptr_t probe_return) {
  ActivationWalk walk(function, probe_return);
  struct sigaction guard{};
  guard.sa_sigaction = on_walk_fault;
  guard.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&guard.sa_mask);
  pthread_mutex_lock(&walkers_mutex);
  const bool guarded = walkers > 0 || ::sigaction(SIGSEGV, &guard, &program_segv) == 0;
  if (guarded) ++walkers;
  pthread_mutex_unlock(&walkers_mutex);
  if (!guarded) return 0;
  sigjmp_buf escape;
  bool whole = false;
  if (sigsetjmp(escape, 1) == 0) {
    walk_escape = &escape;
    _Unwind_Backtrace(count_activation, &walk);
    whole = true;
  }
  walk_escape = nullptr;
  pthread_mutex_lock(&walkers_mutex);
  if (--walkers == 0) ::sigaction(SIGSEGV, &program_segv, nullptr);
  pthread_mutex_unlock(&walkers_mutex);
  return whole ? walk.activations() : 0;
}

void hold_walks_for_fork() { pthread_mutex_lock(&walkers_mutex); }

void release_walks_after_fork(bool in_child) {
  if (in_child && walkers > 0) {
    walkers = 0;
    ::sigaction(SIGSEGV, &program_segv, nullptr);
  }
  pthread_mutex_unlock(&walkers_mutex);
}

}  // namespace ombrel::runtime
