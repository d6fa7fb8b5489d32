#include "cleanup.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ombrel::cleanup {

namespace {

// A fixed table, so that the handler reads it with loads alone. A slot holds
// a path from malloc with its lowest bit set for a folder (malloc aligns
// to more than two bytes), or 0.
constexpr std::size_t kSlots = 16384;  // two archives of 4096 members, their folders, the outputs
std::atomic<std::uintptr_t> g_slots[kSlots];
std::atomic<std::size_t> g_used{0};  // slots at or past this were never taken
// Raised by the handler before it reads a slot: a path is freed only once
// no handler can be reading it (one that is never returns).
std::atomic<int> g_walking{0};
std::atomic_flag g_once = ATOMIC_FLAG_INIT;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t g_ignored_here;  // set once, by remove_on_signals

sigset_t cleanup_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kSignals) sigaddset(&set, signal);
  return set;
}

// Async-signal-safe calls only: unlink, rmdir, sigaction, sigprocmask, raise, pause.
void on_signal(int signal) {
  if (g_once.test_and_set()) {
    // Another thread is already cleaning up; it ends the process.
    for (;;) pause();
  }
  g_walking.fetch_add(1);
  const std::size_t used = g_used.load();
  for (std::size_t i = 0; i < used; ++i) {
    const std::uintptr_t value = g_slots[i].load();
    if (value != 0 && (value & 1) == 0) unlink(reinterpret_cast<const char*>(value));
  }
  // A folder goes once its own folders have: passes until one removes none.
  for (bool removed = true; removed;) {
    removed = false;
    for (std::size_t i = 0; i < used; ++i) {
      const std::uintptr_t value = g_slots[i].load();
      if ((value & 1) != 0 && rmdir(reinterpret_cast<const char*>(value & ~std::uintptr_t{1})) == 0) {
        removed = true;
      }
    }
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

}  // namespace

void remove_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_mask = cleanup_signals();  // one handler at a time per thread
  for (const int signal : kSignals) {
    struct sigaction before {};
    // A signal ignored by whoever started us stays ignored (nohup).
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  sigemptyset(&g_ignored_here);
  struct sigaction before {};
  if (sigaction(SIGXFSZ, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) sigaddset(&g_ignored_here, SIGXFSZ);
  std::signal(SIGXFSZ, SIG_IGN);
}

sigset_t ignored_here() { return g_ignored_here; }

Registration::Registration(const std::string& path, Kind kind) {
  char* copy = static_cast<char*>(std::malloc(path.size() + 1));
  if (copy == nullptr) return;
  std::memcpy(copy, path.c_str(), path.size() + 1);
  const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(copy) | (kind == Kind::Folder ? 1 : 0);
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::uintptr_t empty = 0;
    if (g_slots[i].load() == 0 && g_slots[i].compare_exchange_strong(empty, value)) {
      slot_ = static_cast<long>(i);
      for (std::size_t used = g_used.load(); used <= i && !g_used.compare_exchange_weak(used, i + 1);) {
      }
      return;
    }
  }
  std::free(copy);
}

void Registration::release() {
  if (slot_ < 0) return;
  const std::uintptr_t value = g_slots[slot_].exchange(0);
  slot_ = -1;
  // Sequentially consistent with the handler's raise of g_walking before
  // its loads: either it sees the slot empty, or we see it walking and the
  // path stays until the process ends.
  while (g_walking.load() != 0) sched_yield();
  std::free(reinterpret_cast<void*>(value & ~std::uintptr_t{1}));
}

Registration::~Registration() { release(); }

Registration::Registration(Registration&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = cleanup_signals();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace ombrel::cleanup
