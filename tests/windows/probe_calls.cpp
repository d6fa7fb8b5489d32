// Calls the seven probes of Ombrel110.dll itself, in a script the recording
// tests know, on the main thread and on one worker it starts:
//
//   probe_calls.exe ROUNDS            the worker's script ROUNDS times; exit 0
//   probe_calls.exe ROUNDS exit-process
//                                     the worker repeats its script without
//                                     end; main ends the process with
//                                     ExitProcess(7) while it records
//
// It prints the addresses it passes, one "name=0x..." per line, first of all
// ("main" is the main thread's function).
// The probes take their arguments on the stack and remove them, which is
// stdcall's convention: function first, then destination.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probes/probes.h"

namespace {

using OneArgument = void(__attribute__((stdcall)) *)(std::uintptr_t);
using TwoArguments = void(__attribute__((stdcall)) *)(std::uintptr_t, std::uintptr_t);

template <typename Probe>
Probe probe(void (*entry)()) {
  return reinterpret_cast<Probe>(entry);
}

const auto enter = probe<OneArgument>(&_CAP_Enter_Function);
const auto leave = probe<OneArgument>(&_CAP_Exit_Function);
const auto start = probe<TwoArguments>(&_CAP_Start_Profiling);
const auto end = probe<OneArgument>(&_CAP_End_Profiling);
const auto tail = probe<TwoArguments>(&_CAP_Start_Profiling_TailMerge);
const auto backstop = probe<OneArgument>(&_CAP_End_Profiling_TailMergeBackStop);
const auto handler = probe<OneArgument>(&_CAP_Enter_CatchOrFinally);

// Distinct addresses of the program's own to pass as functions and
// destinations.
__attribute__((noinline)) void callee() { asm volatile(""); }
__attribute__((noinline)) void outside_one() { asm volatile(""); }
__attribute__((noinline)) void outside_two() { asm volatile(""); }

template <typename Function>
std::uintptr_t address(Function* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

struct Work {
  long rounds;  // < 0: without end
};

DWORD WINAPI worker(void* argument) {
  const Work& work = *static_cast<const Work*>(argument);
  const std::uintptr_t self = address(&worker);
  enter(self);
  handler(self);
  for (long round = 0; work.rounds < 0 || round < work.rounds; ++round) {
    start(self, address(&outside_one));
    end(self);
    tail(self, address(&outside_two));
    backstop(self);
    enter(address(&callee));
    leave(address(&callee));
  }
  leave(self);
  return 0;
}

// The main thread's part, a function of its own: ISO C++ takes no address
// of main.
__attribute__((noinline)) int run(int argc, char** argv) {
  const std::uintptr_t self = address(&run);
  std::printf("main=0x%x\nworker=0x%x\ncallee=0x%x\noutside_one=0x%x\noutside_two=0x%x\n",
              static_cast<unsigned>(self), static_cast<unsigned>(address(&worker)),
              static_cast<unsigned>(address(&callee)), static_cast<unsigned>(address(&outside_one)),
              static_cast<unsigned>(address(&outside_two)));
  std::fflush(stdout);
  if (argc < 2) return 2;
  const bool exit_process = argc > 2 && std::strcmp(argv[2], "exit-process") == 0;
  Work work{exit_process ? -1 : std::atol(argv[1])};

  enter(self);
  start(self, address(&outside_one));
  const HANDLE thread = CreateThread(nullptr, 0, worker, &work, 0, nullptr);
  end(self);
  if (thread == nullptr) return 3;
  if (exit_process) {
    // Long enough for the worker to fill a few chunks.
    Sleep(200);
    start(self, address(&outside_two));
    ExitProcess(7);
  }
  start(self, address(&outside_two));
  WaitForSingleObject(thread, INFINITE);
  end(self);
  CloseHandle(thread);
  leave(self);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
