// What the recorder learns from the stack, on Windows. There are no signal
// handlers, so no function is entered from a signal-return trampoline: both
// stay all ones, as on Linux before they are learnt, which no return address
// is.
//
// A handler block's activations are counted with libgcc's unwinder, as on
// Linux, through the call-frame information of every frame. Unlike on Linux
// no fault guard stands around the walk: a vectored handler could not leave
// the unwinder's frames safely. The walk reads only what the frames' own
// information describes (the program's and the runtime's compiled code, the
// probes' hand-written frames, whose information the register harness
// checks) and stops at the first frame without any (the system's thread
// start), which is also where the program's own exceptions would stop.
#include <unwind.h>

#include "../runtime/signal_entry.h"
#include "../runtime/thread_state.h"

struct dwarf_eh_bases {
  void* tbase;
  void* dbase;
  void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases);

namespace ombrel::runtime {

std::uintptr_t signal_returns[2] = {~std::uintptr_t{0}, ~std::uintptr_t{0}};
std::uintptr_t signal_return_range[2] = {~std::uintptr_t{0}, 0};

namespace {

struct Walk {
  std::uintptr_t probe_return;
  std::uintptr_t function_start;
  std::uintptr_t innermost_start = 0;
  std::uint32_t count = 0;
  bool found = false;
};

_Unwind_Reason_Code count_frame(_Unwind_Context* context, void* argument) {
  auto& walk = *static_cast<Walk*>(argument);
  const auto ip = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  const auto start = static_cast<std::uintptr_t>(_Unwind_GetRegionStart(context));
  if (!walk.found) {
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

}  // namespace

void learn_signal_returns() {}

std::uint32_t live_activations(std::uintptr_t function, std::uintptr_t probe_return) {
  Walk walk{probe_return, function};
  dwarf_eh_bases bases{};
  if (_Unwind_Find_FDE(reinterpret_cast<void*>(function), &bases) != nullptr) {
    walk.function_start = reinterpret_cast<std::uintptr_t>(bases.func);
  }
  _Unwind_Backtrace(count_frame, &walk);
  return walk.found ? walk.count : 0;
}

}  // namespace ombrel::runtime
