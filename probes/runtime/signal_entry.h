// What the recorder learns about signal handlers and exception handlers from
// the stack.
#pragma once

#include <cstdint>

namespace ombrel::runtime {

// Raises one signal into a handler of the runtime's own, once with and once
// without SA_SIGINFO, and keeps the return addresses they were entered with:
// the kernel's signal-return trampolines, in signal_returns. The program's
// actions and signal mask are as before afterwards.
void learn_signal_returns();

// How many activations of `function` are on the calling thread's stack, the
// one that called the probe returning to `probe_return` included: frames in
// the function's code (its FDE's range) or in the code of that innermost
// frame (a handler block in a separate cold part). 0 when the unwinder does
// not reach `probe_return`. Walks the whole stack: for rare probes only.
std::uint32_t live_activations(std::uintptr_t function, std::uintptr_t probe_return);

// Around fork: the walks' lock is held across it, so that the child finds
// their count whole; in the child, the walks other threads were making are
// gone with them, and the program's SIGSEGV action is back if one was under
// way. Nothing on Windows (no fork).
void hold_walks_for_fork();
void release_walks_after_fork(bool in_child);

}  // namespace ombrel::runtime
