// The fast path: compiled with -mgeneral-regs-only and without stack
// protection, so that it cannot touch x87 or vector registers or call
// anything; a build check disassembles this object to make sure.
#include <cpuid.h>

#include "call_filter.h"
#include "event_writer.h"
#include "probes/probes.h"

using namespace ombrel::runtime;

// What the entry points' assembly (arch/*/fast_path.S) leaves to C++: an id
// to define, a Time record due, a full chunk, a probe that interrupted one
// of its thread's, an entry from a signal-return trampoline, a thread with
// no state yet or one that is stopped. It checks everything again, since the
// assembly gives up at its first miss. A thread that could get no chunk
// counts its events here rather than in the slow path, which would save the
// vector state for each; a nested event that needs a new chunk goes on to
// the slow path, which can switch.
//
// With a filter set, a function the name filter's table does not hold yet
// goes to the slow path, which resolves it; one it leaves out ends here (a
// signal handler's nested probe of it too); and the depth limit and the
// minimum time decide inside the busy state, so that a handler's probe
// meanwhile leaves the thread's levels alone.
extern "C" int ombrel_fast_path(std::uint32_t kind, std::uintptr_t function, std::uintptr_t destination) {
  const std::uint32_t mode = __atomic_load_n(&recording, __ATOMIC_RELAXED);
  if (mode == 0) return 0;
  if (__builtin_expect((mode & kRecordingFiltered) != 0, 0)) {
    const NameVerdict verdict = name_verdict(function);
    if (verdict == NameVerdict::kDrop) return 0;
    if (verdict == NameVerdict::kUnknown) return 1;
  }
  ThreadState* const state = own_thread_state();
  if (__builtin_expect(state == nullptr, 0)) return 1;
  if (__builtin_expect(state->busy != kIdle, 0)) return record_interrupting(state, kind, function, destination) ? 0 : 1;
  if (__builtin_expect(kind == kKindEnter && is_signal_return(destination), 0)) return 1;
  state->busy = kInFastPath;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (__builtin_expect((mode & kRecordingInCxx) != 0, 0) && leave_out_by_limits(state, kind, function)) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    state->busy = kIdle;
    return 0;
  }
  const bool recorded = append_cached_event(state, kind, function, destination);
  if (__builtin_expect((mode & kRecordingInCxx) != 0, 0) && recorded) recorded_kept(state, kind, function);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  state->busy = kIdle;
  if (__builtin_expect(!recorded && state->stopped != 0 && state->chunk != nullptr, 0)) {
    count_lost(state->chunk);
    park_cursor(state);
    return 0;
  }
  return recorded ? 0 : 1;
}

ThreadState ombrel::runtime::no_thread_state;

namespace {
// Before the recorder starts, which runs at default priority; until then
// recording is off and no entry point looks.
__attribute__((constructor(101))) void make_no_thread_state_busy() { no_thread_state.busy = kInSlowPath; }
}  // namespace

#if defined(__i386__) && !defined(_WIN32)
// thread_state's offset from the thread pointer, the same in every thread
// (initial-exec), where the i386 entry points reach it relative to their own
// address instead of through the GOT, which would need one more instruction
// to find. Set before the recorder starts, which runs at default priority.
extern "C" std::intptr_t thread_state_offset __asm__(THREAD_STATE_OFFSET_SYMBOL_NAME)
    __attribute__((visibility("hidden")));
std::intptr_t thread_state_offset;

namespace {
__attribute__((constructor(101))) void learn_thread_state_offset() {
  std::uintptr_t thread_pointer;
  asm("movl %%gs:0, %0" : "=r"(thread_pointer));
  thread_state_offset = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(&thread_state) - thread_pointer);
}
}  // namespace
#endif

namespace {
std::uint32_t save_area_size_cache;
}

extern "C" std::uint32_t ombrel_save_area_size() {
  std::uint32_t size = __atomic_load_n(&save_area_size_cache, __ATOMIC_RELAXED);
  if (size != 0) return size;
  unsigned eax, ebx, ecx, edx;
  // FXSAVE's 512 bytes, and the 64 of an XSAVE header that the entry point
  // clears either way.
  size = 0x80000000u | 576;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_OSXSAVE) != 0) {
    // Leaf 0xD, sub-leaf 0, ebx: the size for what XCR0 enables now.
    __cpuid_count(0xD, 0, eax, ebx, ecx, edx);
    if (ebx >= 576) size = ebx;
  }
  __atomic_store_n(&save_area_size_cache, size, __ATOMIC_RELAXED);
  return size;
}
