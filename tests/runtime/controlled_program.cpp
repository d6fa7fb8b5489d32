// Instrumented code for the tests of filters and recording control: named
// functions at known depths, short and long calls, exceptions through
// several levels, and the program's own stops, starts and marks.
//
//   controlled_program calls N       N rounds of every shape below; prints
//                                    each function's address
//   controlled_program control N     N calls of alpha, a stop, N of beta and
//                                    a mark, a start, N of gamma; a call of
//                                    `spanning` that stops inside and starts
//                                    again before it returns
//   controlled_program signal N      the same stops and starts by raising
//                                    SIGUSR2 (the toggle signal, when set)
//   controlled_program window MS     calls alpha every 100 us for MS milliseconds
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ombrel_control.h"

namespace work {

volatile int sink;

__attribute__((noinline)) void alpha_leaf() { sink = sink + 1; }
__attribute__((noinline)) void alpha_other() { sink = sink + 2; }
__attribute__((noinline)) void beta_leaf() { sink = sink + 3; }
__attribute__((noinline)) void gamma_leaf() { sink = sink + 4; }

// Short: a few nanoseconds, with and without a callee.
__attribute__((noinline)) void fast_leaf() { sink = sink + 5; }
__attribute__((noinline)) void short_parent() { fast_leaf(); }

// Long: 200 us of spinning.
__attribute__((noinline)) void slow_leaf() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
}

// Levels 1 (main), 2 (round), then recurse at 3, 4, ...
__attribute__((noinline)) void recurse(int levels) {
  if (levels > 1) recurse(levels - 1);
  sink = sink + levels;
}

__attribute__((noinline)) void thrower(int levels) {
  if (levels == 0) throw std::runtime_error("deep");
  thrower(levels - 1);
  sink = sink + 1;
}

// An exception out of five levels below it, then a call at its own level + 1.
__attribute__((noinline)) void catcher() {
  try {
    thrower(5);
  } catch (const std::runtime_error&) {
    sink = sink + 1;
  }
  alpha_other();
  sink = sink + 1;  // so that the call is no tail jump
}

__attribute__((noinline)) void round() {
  alpha_leaf();
  beta_leaf();
  recurse(4);
  short_parent();
  catcher();
}

__attribute__((noinline)) void slow_round() { slow_leaf(); }

// A call open across a stop and the start after it.
__attribute__((noinline)) void spanning(bool by_signal) {
  if (by_signal) raise(SIGUSR2);
  else ombrel_stop();
  beta_leaf();
  if (by_signal) raise(SIGUSR2);
  else ombrel_start();
}

}  // namespace work

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* mode = argv[1];
  const long n = std::strtol(argv[2], nullptr, 10);
  using namespace work;
  const struct {
    const char* name;
    void (*address)();
  } functions[] = {{"alpha_leaf", alpha_leaf}, {"alpha_other", alpha_other}, {"beta_leaf", beta_leaf},
                   {"gamma_leaf", gamma_leaf}, {"fast_leaf", fast_leaf},     {"short_parent", short_parent},
                   {"slow_leaf", slow_leaf},   {"round", round},             {"slow_round", slow_round},
                   {"catcher", catcher}};
  for (const auto& f : functions) std::printf("%s %p\n", f.name, reinterpret_cast<void*>(f.address));
  std::printf("recurse %p\nthrower %p\nspanning %p\n", reinterpret_cast<void*>(&recurse),
              reinterpret_cast<void*>(&thrower), reinterpret_cast<void*>(&spanning));
  if (std::strcmp(mode, "calls") == 0) {
    for (long i = 0; i < n; ++i) round();
    for (long i = 0; i < n; ++i) slow_round();
  } else if (std::strcmp(mode, "control") == 0 || std::strcmp(mode, "signal") == 0) {
    const bool by_signal = mode[0] == 's';
    for (long i = 0; i < n; ++i) alpha_leaf();
    if (by_signal) raise(SIGUSR2);
    else ombrel_stop();
    for (long i = 0; i < n; ++i) beta_leaf();
    ombrel_mark("while stopped");
    if (by_signal) raise(SIGUSR2);
    else ombrel_start();
    ombrel_mark("started again");
    for (long i = 0; i < n; ++i) gamma_leaf();
    spanning(by_signal);
  } else if (std::strcmp(mode, "window") == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(n);
    // A call every 100 us: a few thousand events in a window, not millions.
    while (std::chrono::steady_clock::now() < until) {
      alpha_leaf();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  } else {
    return 2;
  }
  return 0;
}
