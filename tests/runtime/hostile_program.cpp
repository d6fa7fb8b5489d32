// Instrumented code under signals and exceptions, for the runtime's tests.
//
//   hostile_program timer ITERATIONS [MICROSECONDS]
//                                      an interval timer (100 us unless
//                                      given) whose handler calls
//                                      instrumented code while main calls
//                                      instrumented code in a loop; prints
//                                      the handler's address and how often
//                                      it ran
//   hostile_program storm ALARMS MICROSECONDS BURST
//                                      the same, but main's loop runs until
//                                      the handler has run ALARMS times, and
//                                      each time the timer fires the handler
//                                      runs BURST times back to back (it
//                                      raises its signal again), inside
//                                      whatever it interrupted, as under a
//                                      timer that fires again before its
//                                      handler returns; the timer starts
//                                      again when the burst is over
//   hostile_program catch              exceptions caught at known depths of
//                                      recursion; prints the functions'
//                                      addresses
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile int sink;
volatile sig_atomic_t alarms;
// A storm's: 0 alarms for none (the timer runs until main stops it).
volatile sig_atomic_t storm_alarms;
volatile sig_atomic_t storm_burst = 1;
volatile sig_atomic_t in_burst;
long storm_microseconds;

__attribute__((noinline)) void count_alarm(int n) { sink = sink + n; }

void set_timer(long microseconds, bool periodic) {
  itimerval timer{{0, periodic ? microseconds : 0}, {0, microseconds}};
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void on_alarm(int) {
  count_alarm(1);
  alarms = alarms + 1;
  const bool more = storm_alarms == 0 || alarms < storm_alarms;
  if (storm_burst == 1) {
    if (!more) set_timer(0, false);
    return;
  }
  in_burst = in_burst + 1;
  if (in_burst < storm_burst && more) {
    raise(SIGALRM);  // blocked until this run returns, then taken at once
  } else {
    in_burst = 0;
    if (more) set_timer(storm_microseconds, false);
  }
}

void start_timer(long microseconds) {
  struct sigaction action{};
  action.sa_handler = on_alarm;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  storm_microseconds = microseconds;
  set_timer(microseconds, storm_burst == 1);
}

int report_alarms() {
  std::printf("on_alarm %p\nalarms %d\n", reinterpret_cast<void*>(&on_alarm), static_cast<int>(alarms));
  return 0;
}

__attribute__((noinline)) int leaf(int i) { return i * 3 + sink; }
__attribute__((noinline)) int middle(long i) { return leaf(static_cast<int>(i)) + leaf(static_cast<int>(i) + 1); }

int run_timer(long iterations, long microseconds) {
  start_timer(microseconds);
  for (long i = 0; i < iterations; ++i) sink = sink + middle(i);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_IGN);
  return report_alarms();
}

int run_storm(int alarm_count, long microseconds, int burst) {
  storm_burst = burst;
  storm_alarms = alarm_count;
  start_timer(microseconds);
  for (long i = 0; alarms < alarm_count; ++i) sink = sink + middle(i);
  signal(SIGALRM, SIG_IGN);
  return report_alarms();
}

__attribute__((noinline)) void risky(int i) {
  if (i % 2 == 0) throw i;
}

// Each handler block runs in the only activation: 1 live.
__attribute__((noinline)) int catcher(int n) {
  int caught = 0;
  for (int i = 0; i < n; ++i) {
    try {
      risky(i);
    } catch (int) {
      ++caught;
    }
  }
  return caught;
}

// nest(5, 3): nest(0) throws; nest(1) and nest(2) catch and throw again,
// nest(3) keeps it. At depth d the live activations are nest(5) .. nest(d).
__attribute__((noinline)) int nest(int depth, int keep) {
  if (depth == 0) throw 1;
  try {
    return nest(depth - 1, keep);
  } catch (int) {
    if (depth < keep) throw;
    return depth;
  }
}

// outer -> inner -> outer' -> ... -> outer(0) throws outside its try block,
// so it has no handler for it; the next outer up catches: outer(1) catches
// with one live activation, outer(2) -> ... -> outer(1) with two.
int outer(int n);
__attribute__((noinline)) int inner(int n) { return outer(n - 1); }
__attribute__((noinline)) int outer(int n) {
  if (n == 0) throw 2;
  try {
    return inner(n);
  } catch (int) {
    return -1;
  }
}

int run_catch() {
  const int caught = catcher(10);
  const int kept = nest(5, 3);
  const int first = outer(1);
  const int second = outer(2);
  std::printf("catcher %p\nnest %p\nouter %p\n", reinterpret_cast<void*>(&catcher), reinterpret_cast<void*>(&nest),
              reinterpret_cast<void*>(&outer));
  std::printf("results %d %d %d %d\n", caught, kept, first, second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "timer") == 0) {
    return run_timer(std::stol(argv[2]), argc == 4 ? std::stol(argv[3]) : 100);
  }
  if (argc == 5 && std::strcmp(argv[1], "storm") == 0) {
    return run_storm(std::stoi(argv[2]), std::stol(argv[3]), std::stoi(argv[4]));
  }
  if (argc == 2 && std::strcmp(argv[1], "catch") == 0) return run_catch();
  std::fprintf(stderr, "usage: hostile_program timer ITERATIONS [MICROSECONDS] | storm ALARMS MICROSECONDS BURST | catch\n");
  return 2;
}
