#include "bus_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "thread_state.h"

namespace ombrel::runtime {

namespace {

std::uintptr_t header_begin, header_end;
bool installed;
// Built at install, so that the handler allocates nothing; a plain array,
// which no static constructor resets after the runtime's own has run.
char line[4096];
std::size_t line_size;
std::uint32_t lost;
// This thread's chunks, as the runtime set them: a signal handler reads
// them, so each is a plain thread-local pair.
struct Span {
  std::uintptr_t begin;
  std::size_t size;
};
__thread Span incoming_chunk __attribute__((tls_model("initial-exec")));
__thread Span current_chunk __attribute__((tls_model("initial-exec")));

// The program's SIGBUS action before the guard's. Written only outside
// signal handlers (install, renew), read by the handler.
struct sigaction chained{};

bool inside(std::uintptr_t address, std::uintptr_t begin, std::size_t size) {
  return begin != 0 && address >= begin && address - begin < size;
}

// The mapping of the runtime's own that `address` falls in, as [begin, size).
bool own_mapping(std::uintptr_t address, std::uintptr_t& begin, std::size_t& size) {
  for (const Span candidate : {current_chunk, incoming_chunk}) {
    if (inside(address, candidate.begin, candidate.size)) {
      begin = candidate.begin;
      size = candidate.size;
      return true;
    }
  }
  if (inside(address, header_begin, header_end - header_begin)) {
    begin = header_begin;
    size = header_end - header_begin;
    return true;
  }
  return false;
}

void on_bus(int signal, siginfo_t* info, void* context) {
  std::uintptr_t begin = 0;
  std::size_t size = 0;
  if (own_mapping(reinterpret_cast<std::uintptr_t>(info->si_addr), begin, size)) {
    // The store that faulted is retried into private zero pages: it goes
    // nowhere, and the thread runs on.
    ::mmap(reinterpret_cast<void*>(begin), size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
           -1, 0);
    declare_trace_lost();
    return;
  }
  if ((chained.sa_flags & SA_SIGINFO) != 0) {
    chained.sa_sigaction(signal, info, context);
  } else if (chained.sa_handler != SIG_DFL && chained.sa_handler != SIG_IGN) {
    chained.sa_handler(signal);
  } else if (info->si_code <= 0) {
    // Sent, not a fault: ignored as the program asked, or the default action
    // once the handler returns.
    if (chained.sa_handler == SIG_IGN) return;
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    ::raise(SIGBUS);
  } else {
    // As without the guard: the fault comes again on return and takes the
    // default action (the kernel ignores SIG_IGN for a fault).
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
  }
}

// The guard with the chained handler's mask and flags, so that the program's
// handler runs as it asked (on its alternate stack, say).
void put_guard_in_front(const struct sigaction& program) {
  struct sigaction guard = program;
  guard.sa_sigaction = on_bus;
  guard.sa_flags = (program.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
  if (program.sa_handler == SIG_DFL || program.sa_handler == SIG_IGN) {
    sigemptyset(&guard.sa_mask);
    guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
  }
  chained = program;
  ::sigaction(SIGBUS, &guard, nullptr);
}

}  // namespace

void install_bus_guard(void* header, std::size_t header_size, const char* path) {
  header_begin = reinterpret_cast<std::uintptr_t>(header);
  header_end = header_begin + header_size;
  installed = true;
  const std::string text = std::string("ombrel: error: trace file '") + path +
                           "': cut short by another process or user while recording; recording is off\n";
  line_size = std::min(text.size(), sizeof line);
  std::memcpy(line, text.data(), line_size);
  // A child of fork guards a trace of its own, whatever befell its parent's.
  __atomic_store_n(&lost, 0u, __ATOMIC_RELAXED);
  struct sigaction program{};
  ::sigaction(SIGBUS, nullptr, &program);
  // In front already (a child of fork): what it chains to is the program's.
  if ((program.sa_flags & SA_SIGINFO) != 0 && program.sa_sigaction == on_bus) return;
  put_guard_in_front(program);
}

void renew_bus_guard() {
  if (!installed) return;
  struct sigaction current{};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_bus) return;
  put_guard_in_front(current);
}

void declare_trace_lost() {
  __atomic_store_n(&recording, 0u, __ATOMIC_RELAXED);
  if (__atomic_exchange_n(&lost, 1u, __ATOMIC_RELAXED) == 0) {
    [[maybe_unused]] const auto written = ::write(2, line, line_size);
  }
}

void set_incoming_chunk(void* chunk, std::size_t size) { incoming_chunk = {reinterpret_cast<std::uintptr_t>(chunk), size}; }

void set_current_chunk(void* chunk, std::size_t size) {
  current_chunk = {reinterpret_cast<std::uintptr_t>(chunk), size};
  incoming_chunk = {0, 0};
}

bool trace_file_lost() { return __atomic_load_n(&lost, __ATOMIC_RELAXED) != 0; }

}  // namespace ombrel::runtime
