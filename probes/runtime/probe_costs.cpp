#include "probe_costs.h"

#include <algorithm>
#include <iterator>

#include "bus_guard.h"
#include "control.h"
#include "event_writer.h"
#include "probes/probes.h"

namespace ombrel::runtime {

namespace format = trace_format;

// What a probe call costs the program, timed through the real entry points
// into a scratch thread state whose records go nowhere, so that a report can
// subtract it. At the end rather than at load, so the program's start waits
// for nothing; about 1 ms. Each kind: kRounds rounds of kCalls calls after one
// that defines the ids, the median round kept (an interrupt spoils only one).
//
// A handler block's probe walks the stack each time, so it gets fewer calls.
void measure_probe_costs(Recorder& r) {
  constexpr std::uintptr_t kCalls = 1000;
  constexpr std::uintptr_t kCatchCalls = 50;
  constexpr int kRounds = 9;
  // Room for a round's events and its Defines and Time record; a full scratch
  // chunk would send the slow path to the real chunk pool.
  constexpr std::size_t kScratchBytes = 65536;
  static_assert(sizeof(format::ChunkHeader) + (kCalls + 8) * kLongBytes + format::kChunkReserve <= kScratchBytes);
  static constexpr struct {
    void (*entry)();
    std::uintptr_t arguments;
  } kProbes[] = {
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) {&probe, arguments},
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
  };
  static_assert(std::size(kProbes) == format::kProbeKinds);
  if (r.costs == nullptr || __atomic_load_n(&recording, __ATOMIC_ACQUIRE) == 0 || trace_file_lost()) return;
  // The name filter keeps the entry points' own addresses, which name the
  // scratch events.
  for (const auto& probe : kProbes) control::keep_function(reinterpret_cast<std::uintptr_t>(probe.entry));
  void* scratch_state = system::allocate_pages(sizeof(ThreadState));
  void* scratch = system::allocate_pages(kScratchBytes);
  if (scratch_state != nullptr && scratch != nullptr) {
    auto* state = static_cast<ThreadState*>(scratch_state);
    forget_ids(*state);
    state->chunk = static_cast<format::ChunkHeader*>(scratch);
    // A signal handler's probe would record into the scratch state and be
    // lost: signals wait until the thread has its own state back.
    const system::SignalsHeld held;
    ThreadState* const own = own_thread_state();
    set_current_thread_state(state);
    for (std::uint32_t kind = 0; kind < format::kProbeKinds; ++kind) {
      const std::uintptr_t calls = kind == kKindCatch ? kCatchCalls : kCalls;
      std::uint64_t rounds[kRounds + 1];
      for (auto& ticks : rounds) {
        state->cursor = reinterpret_cast<std::uintptr_t>(scratch) + sizeof(format::ChunkHeader);
        state->end = reinterpret_cast<std::uintptr_t>(scratch) + kScratchBytes;
        state->limit = state->end - format::kChunkReserve;
        const std::uint64_t start = read_counter();
        ombrel_probe_loop(kProbes[kind].entry, kProbes[kind].arguments, calls,
                          reinterpret_cast<std::uintptr_t>(kProbes[kind].entry),
                          reinterpret_cast<std::uintptr_t>(&measure_probe_costs));
        ticks = read_counter() - start;
      }
      std::sort(rounds + 1, rounds + kRounds + 1);
      auto& cost = r.costs[kind];
      __atomic_store_n(&cost.valid, 0u, __ATOMIC_RELEASE);
      cost.ticks = rounds[1 + kRounds / 2];
      cost.calls = static_cast<std::uint32_t>(calls);
      __atomic_store_n(&cost.valid, format::kCostValid, __ATOMIC_RELEASE);
    }
    set_current_thread_state(own);
  }
  if (scratch_state != nullptr) system::free_pages(scratch_state, sizeof(ThreadState));
  if (scratch != nullptr) system::free_pages(scratch, kScratchBytes);
}

}  // namespace ombrel::runtime
