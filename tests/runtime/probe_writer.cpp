// Writes known events through the real probes from several threads, then ends
// the way the command line says, so a test can read back what survived.
//
//   probe_writer THREADS EVENTS ENDING
//   ENDING: return | exit | abort | kill | fork | fork-storm | signal | closed-stdout |
//           mappings | same-stream | return-while-writing | truncate | spawn |
//           exec | cut-end | cut-half | cut-and-regrow | named
//
// mappings: the threads run one after another, and at the end the program
// prints how many mappings of the trace file it still has once the count holds.
// same-stream: the threads run one after another, and every one writes
// stream 1: the same functions in the same order.
//
// Thread 0 is the main thread; it writes stream 0, and threads 1.. write the
// other streams. fork: the main thread forks after writing, and the child
// writes stream 99 and _exits. fork-storm: while the other threads write,
// the main thread forks 30 children one after another, each of which writes
// 2000 events of stream 99 and _exits; then it writes its own stream. signal: SIGUSR1 arrives again and again while
// the main thread writes; its handler writes one Enter of
// kSignalFunction + 16 * n, and the program prints "handled N".
// return-while-writing: threads 1.. write their streams without end (they
// wrap round) and main returns while they do, so the runtime's end-of-process
// work runs beside threads that still take chunks.
// truncate: the program installs a SIGBUS handler of its own and proves it
// still gets its own faults ("own handler ran"), then main cuts the trace to
// nothing halfway through its stream and writes on ("done").
// cut-end, cut-half, cut-and-regrow: while the other threads write, main
// cuts the trace halfway through its stream, as another process would: a
// megabyte off its end (`truncate -s -1000000`), to half its size, or a
// megabyte off and grown back to its size at once (so that no store past
// the end can fault); then it writes on and prints "done".
// spawn: main starts a copy of this program (1 thread, the same events,
// return) with the same environment, so the same trace path, and writes its
// stream while the child writes its own; it returns the child's status.
// exec: once every thread has written, the process runs this program anew
// (1 thread, the same events, return): the same pid, the same trace path.
// named: thread t names itself "job<t>" once it has written its stream.
#include <fcntl.h>
#include <setjmp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "event_pattern.h"
#include "probe_table.h"
#include "harness.h"

namespace {

constexpr std::uintptr_t kSignalFunction = 0x0A000000;
volatile sig_atomic_t handled = 0;

// Events from..to-1 of a stream.
void write_events(unsigned stream, unsigned from, unsigned to) {
  for (unsigned i = from; i < to; ++i) {
    const auto e = event_pattern::event(stream, i);
    const auto& probe = event_pattern::kProbes[e.kind];
    harness_plain_call(reinterpret_cast<std::uintptr_t>(probe.entry), static_cast<std::uintptr_t>(probe.arguments),
                       e.function, e.destination);
  }
}

void write_stream(unsigned stream, unsigned count) { write_events(stream, 0, count); }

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

sigjmp_buf own_fault;
volatile sig_atomic_t own_faults = 0;

void on_own_bus(int) {
  own_faults = own_faults + 1;
  siglongjmp(own_fault, 1);
}

void install_own_bus_handler() {
  struct sigaction action{};
  action.sa_handler = on_own_bus;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

// A fault of the program's own: a mapping of a file it cut short.
bool own_handler_gets_own_fault() {
  char name[] = "own-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return false;
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  unlink(name);
  if (page == MAP_FAILED || ftruncate(fd, 0) != 0) return false;
  if (sigsetjmp(own_fault, 1) == 0) page[0] = 1;
  return own_faults == 1;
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
  } else if (ending == "same-stream") {
    for (unsigned t = 1; t < threads; ++t) std::thread(write_stream, 1u, events).join();
  } else if (ending == "return-while-writing") {
    for (unsigned t = 1; t < threads; ++t) std::thread(write_stream_forever, t).detach();
    while (writing_threads.load() < threads - 1) std::this_thread::yield();
  } else if (ending == "named") {
    for (unsigned t = 1; t < threads; ++t) {
      workers.emplace_back([t, events] {
        write_stream(t, events);
        pthread_setname_np(pthread_self(), ("job" + std::to_string(t)).c_str());
      });
    }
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
    // The storm is bounded by its signals, not by the writer: the writer
    // makes little headway while signals arrive a microsecond apart, and on a
    // busy machine an unbounded storm would last as long as the writer is
    // starved of time.
    constexpr unsigned kStormSignals = 200000;
    std::thread sender([&] {
      for (unsigned sent = 0; !done.load() && sent < kStormSignals; ++sent) {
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
  } else if (ending == "truncate") {
    // Chunk switches of the runtime's come between the program's handler
    // and its fault, so that the guard stands in front and has to pass the
    // fault on.
    install_own_bus_handler();
    write_stream(0, events / 2);
    if (!own_handler_gets_own_fault()) return 5;
    std::printf("own handler ran\n");
    if (truncate(std::getenv("OMBREL_OUTPUT"), 0) != 0) return 6;
    write_events(0, events / 2, events);
    std::printf("done\n");
  } else if (ending == "cut-end" || ending == "cut-half" || ending == "cut-and-regrow") {
    write_stream(0, events / 2);
    const char* path = std::getenv("OMBREL_OUTPUT");
    struct stat status{};
    if (stat(path, &status) != 0) return 6;
    const off_t size = status.st_size;
    const off_t kept = ending == "cut-half" || size < 2'000'000 ? size / 2 : size - 1'000'000;
    if (truncate(path, kept) != 0) return 6;
    if (ending == "cut-and-regrow" && truncate(path, size) != 0) return 6;
    write_events(0, events / 2, events);
    std::printf("done\n");
  } else if (ending == "fork-storm") {
    // Child after child while the other threads write and switch chunks, so
    // that some fork finds one of them inside the recorder, its lock held.
    for (int i = 0; i < 30; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        write_stream(99, 2000);
        _exit(0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child %d: status %#x\n", static_cast<int>(child), static_cast<unsigned>(status));
        for (auto& worker : workers) worker.join();
        return 4;
      }
    }
    write_stream(0, events);
  } else if (ending == "spawn") {
    char* child_argv[] = {argv[0], const_cast<char*>("1"), argv[2], const_cast<char*>("return"), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, child_argv, environ) != 0) return 7;
    write_stream(0, events);
    int status = 0;
    waitpid(child, &status, 0);
    for (auto& worker : workers) worker.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 8;
  } else {
    write_stream(0, events);
  }
  for (auto& worker : workers) worker.join();

  if (ending == "mappings") {
    // The runtime's helpers unmap ended threads' chunks: the count once it
    // has held for 500 ms (or after 10 s). A shorter hold let a helper that a
    // busy machine had not run for a while leave one more chunk counted.
    const auto count_mappings = [] {
      std::ifstream maps("/proc/self/maps");
      const char* trace = std::getenv("OMBREL_OUTPUT");
      int count = 0;
      for (std::string line; std::getline(maps, line);) count += trace != nullptr && line.find(trace) != std::string::npos;
      return count;
    };
    int count = count_mappings();
    for (int held = 0, waited = 0; held < 25 && waited < 500; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int now = count_mappings();
      held = now == count ? held + 1 : 0;
      count = now;
    }
    std::printf("mappings %d\n", count);
  }
  if (ending == "exit") _exit(0);
  if (ending == "abort") std::abort();
  if (ending == "kill") ::kill(::getpid(), SIGKILL);
  if (ending == "closed-stdout") return stdout_still_closed ? 0 : 3;
  if (ending == "exec") {
    const std::string count = std::to_string(events);
    char one[] = "1", ret[] = "return";
    char* const arguments[] = {argv[0], one, const_cast<char*>(count.c_str()), ret, nullptr};
    ::execv("/proc/self/exe", arguments);
    return 6;
  }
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
