// Counting a function's activations on the calling thread's stack with
// libgcc's unwinder: what live_activations (signal_entry.h) does the same way
// on every system. Each system's signal_entry.cpp only adds the guard that
// ends a walk the unwinder's reads would otherwise crash.
#pragma once

#include <unwind.h>

#include <cstdint>

// libgcc's lookup of the frame description that covers an address.
struct dwarf_eh_bases {
  void* tbase;
  void* dbase;
  void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace ombrel::runtime {

// One walk's state, for _Unwind_Backtrace(count_activation, &walk).
struct ActivationWalk {
  // `function` is an address inside the function; its activations are the
  // frames in its FDE's range (the address itself when no FDE covers it).
  ActivationWalk(std::uintptr_t function, std::uintptr_t return_address)
      : probe_return(return_address), function_start(function) {
    dwarf_eh_bases bases{};
    if (_Unwind_Find_FDE(reinterpret_cast<void*>(function), &bases) != nullptr) {
      function_start = reinterpret_cast<std::uintptr_t>(bases.func);
    }
  }
  // What the walk found: 0 when it never reached the probe's caller.
  std::uint32_t activations() const { return found ? count : 0; }

  std::uintptr_t probe_return;
  std::uintptr_t function_start;
  std::uintptr_t innermost_start = 0;
  std::uint32_t count = 0;
  bool found = false;
};

inline _Unwind_Reason_Code count_activation(_Unwind_Context* context, void* argument) {
  auto& walk = *static_cast<ActivationWalk*>(argument);
  const auto ip = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  const auto start = static_cast<std::uintptr_t>(_Unwind_GetRegionStart(context));
  if (!walk.found) {
    // The runtime's own frames, up to the one that called the probe.
    if (ip == walk.probe_return) {
      walk.found = true;
      walk.count = 1;
      walk.innermost_start = start;
    }
    return _URC_NO_REASON;
  }
  if (start != 0 && (start == walk.function_start || start == walk.innermost_start)) ++walk.count;
  return _URC_NO_REASON;
}

}  // namespace ombrel::runtime
