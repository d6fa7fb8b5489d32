// Instrumented threads that leave the processor in known ways, for the tests
// of the runtime's record of context switches.
//
//   switching_program sleep N MS   one thread sleeps N times MS ms in
//                                  sleeper(), the time beside spinning
//                                  briefly in spin()
//   switching_program preempt MS   two threads pinned to one processor spin
//                                  MS ms each in spin(), taking it from each
//                                  other
//
// Prints "done" and exits 0; 2 on a bad command line, 3 when the threads
// cannot be pinned.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile unsigned long sink;

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Busy for `ms` of wall time, on the processor or not.
__attribute__((noinline)) void spin(double ms) {
  const double until = now_ms() + ms;
  while (now_ms() < until) sink = sink + 1;
}

__attribute__((noinline)) void sleeper(long times, long ms) {
  for (long i = 0; i < times; ++i) {
    const timespec pause{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
    spin(0.2);
  }
}

struct Sleeping {
  long times, ms;
};

void* sleeping_thread(void* argument) {
  const auto* s = static_cast<Sleeping*>(argument);
  sleeper(s->times, s->ms);
  return nullptr;
}

cpu_set_t first_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}

double spin_ms;
cpu_set_t processor;
bool pinned = true;

void* spinning_thread(void*) {
  if (sched_setaffinity(0, sizeof processor, &processor) != 0) pinned = false;
  spin(spin_ms);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "sleep") == 0) {
    Sleeping s{std::atol(argv[2]), std::atol(argv[3])};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, sleeping_thread, &s) != 0) return 2;
    pthread_join(thread, nullptr);
  } else if (argc == 3 && std::strcmp(argv[1], "preempt") == 0) {
    spin_ms = std::atof(argv[2]);
    processor = first_processor();
    pthread_t threads[2];
    for (auto& thread : threads) {
      if (pthread_create(&thread, nullptr, spinning_thread, nullptr) != 0) return 2;
    }
    for (auto& thread : threads) pthread_join(thread, nullptr);
    if (!pinned) return 3;
  } else {
    std::fprintf(stderr, "usage: switching_program sleep N MS | preempt MS\n");
    return 2;
  }
  std::puts("done");
  return 0;
}
