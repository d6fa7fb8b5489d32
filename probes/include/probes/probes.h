// The seven probe entry points of libOmbrel110.so and the recorder behind them.
//
// The entry points are not C functions: the program pushes their arguments
// (one machine word each, destination first) and the probe removes them on
// return, with every general register, the x87 and the vector state as it
// found them. They are declared here only so that a table can take their
// addresses; call them from assembly alone.
#pragma once

#include <cstdint>

#include "probes/probe_kinds.h"

extern "C" {
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) void probe();
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
}

// What the assembly entry points call. Each entry point saves the registers a
// C call may change, aligns the stack and calls ombrel_fast_path; when that
// returns non-zero it also saves the x87 and vector state and calls
// ombrel_slow_path, which may do anything. destination is 0 for the
// one-argument probes.
extern "C" {
// Appends one event; no lock, no system or library call, general registers
// only. Returns non-zero when the event needs the slow path (first event of a
// thread, full chunk) and then has recorded nothing.
int ombrel_fast_path(std::uint32_t kind, std::uintptr_t function, std::uintptr_t destination);
// Records the event the fast path could not.
void ombrel_slow_path(std::uint32_t kind, std::uintptr_t function, std::uintptr_t destination);
// Bytes the slow path needs to save the x87 and vector state; bit 31 set when
// the processor has no XSAVE and FXSAVE's 512 bytes are meant. General
// registers only: the entry point calls it before saving that state.
std::uint32_t ombrel_save_area_size();
// Calls the entry point `entry` (taking `arguments` words, 1 or 2) `count`
// times as the program would; for timing the probes from inside the runtime.
void ombrel_probe_loop(void (*entry)(), std::uintptr_t arguments, std::uintptr_t count, std::uintptr_t function,
                       std::uintptr_t destination);
}
