// Writes known events through the real probes from several threads, then ends
// the way the command line says, so a test can read back what survived.
//
//   probe_writer THREADS EVENTS ENDING
//   ENDING: return | exit | abort | kill | fork | signal | closed-stdout |
//           mappings | return-while-writing
//
// mappings: the threads run one after another, and at the end the program
// prints how many mappings of the trace file it still has.
//
// Thread 0 is the main thread; it writes stream 0, and threads 1.. write the
// other streams. fork: the main thread forks after writing, and the child
// writes stream 99 and _exits. signal: SIGUSR1 arrives again and again while
// the main thread writes; its handler writes one EnterFunction of
// kSignalFunction + 16 * n, and the program prints "handled N".
// return-while-writing: threads 1.. write their streams without end (they
// wrap round) and main returns while they do, so the runtime's end-of-process
// work runs beside threads that still take chunks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "event_pattern.h"
#include "probe_table.h"
#include "harness.h"

namespace {

constexpr std::uintptr_t kSignalFunction = 0x0A000000;
volatile sig_atomic_t handled = 0;

void write_stream(unsigned stream, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const auto e = event_pattern::event(stream, i);
    const auto& probe = event_pattern::kProbes[e.kind];
    harness_plain_call(reinterpret_cast<std::uintptr_t>(probe.entry), static_cast<std::uintptr_t>(probe.arguments),
                       e.function, e.destination);
  }
}

std::atomic<unsigned> writing_threads{0};

[[noreturn]] void write_stream_forever(unsigned stream) {
  constexpr unsigned kPeriod = 7 * 4099 * 1021;  // the pattern's own period
  write_stream(stream, 1000);
  writing_threads.fetch_add(1);
  for (unsigned i = 1000;; i = (i + 1) % kPeriod) {
    const auto e = event_pattern::event(stream, i);
    const auto& probe = event_pattern::kProbes[e.kind];
    harness_plain_call(reinterpret_cast<std::uintptr_t>(probe.entry), static_cast<std::uintptr_t>(probe.arguments),
                       e.function, e.destination);
  }
}

void on_signal(int) {
  harness_plain_call(reinterpret_cast<std::uintptr_t>(&_CAP_Enter_Function), 1,
                     kSignalFunction + 16 * static_cast<std::uintptr_t>(handled), 0);
  handled = handled + 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: probe_writer THREADS EVENTS ENDING\n");
    return 2;
  }
  const unsigned threads = static_cast<unsigned>(std::stoul(argv[1]));
  const unsigned events = static_cast<unsigned>(std::stoul(argv[2]));
  const std::string ending = argv[3];
  // Before anything could open a file: the runtime must not have taken fd 1.
  const bool stdout_still_closed = ::fcntl(1, F_GETFD) == -1;

  std::vector<std::thread> workers;
  if (ending == "mappings") {
    for (unsigned t = 1; t < threads; ++t) std::thread(write_stream, t, events).join();
  } else if (ending == "return-while-writing") {
    for (unsigned t = 1; t < threads; ++t) std::thread(write_stream_forever, t).detach();
    while (writing_threads.load() < threads - 1) std::this_thread::yield();
  } else {
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(write_stream, t, events);
  }
  if (ending == "signal") {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    std::atomic<bool> done{false};
    const pthread_t main_thread = pthread_self();
    std::thread sender([&] {
      while (!done.load()) {
        pthread_kill(main_thread, SIGUSR1);
        for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");
      }
    });
    write_stream(0, events);
    done = true;
    sender.join();
    // Let the last signals land before the count is read.
    usleep(10000);
    std::printf("handled %d\n", static_cast<int>(handled));
  } else {
    write_stream(0, events);
  }
  for (auto& worker : workers) worker.join();

  if (ending == "mappings") {
    std::ifstream maps("/proc/self/maps");
    const char* trace = std::getenv("OMBREL_OUTPUT");
    int count = 0;
    for (std::string line; std::getline(maps, line);) count += trace != nullptr && line.find(trace) != std::string::npos;
    std::printf("mappings %d\n", count);
  }
  if (ending == "exit") _exit(0);
  if (ending == "abort") std::abort();
  if (ending == "kill") ::kill(::getpid(), SIGKILL);
  if (ending == "closed-stdout") return stdout_still_closed ? 0 : 3;
  if (ending == "fork") {
    const pid_t child = ::fork();
    if (child == 0) {
      write_stream(99, events);
      _exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
  }
  return 0;
}
