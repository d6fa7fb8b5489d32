// What a recording keeps and when it runs: the filter settings (names, depth,
// minimum time, time window), start and stop from the program (the control
// library, probes/control/) and from outside (the toggle signal), and marks.
// The recorder (runtime.cpp) calls these at its start, in its slow path and
// where it turns recording off for good; what the probes themselves test is
// call_filter.h and arch/*/name_filter.S.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::runtime::control {

// The OMBREL_* filter and control settings. False after one line on
// standard error for a bad one: recording is off then.
bool read_settings();

// The Filter, Control and Dropped sections for the trace header, appended to
// `sections`; `base` is where `sections` begins in the file.
void add_sections(std::vector<unsigned char>& sections, std::uint64_t base);

// The mapped header, once it is there: the sections are written in place.
void attach(unsigned char* header);

// Recording begins: turns `recording` on with the filter's bits (or leaves
// it off for the window's delay), starts the window's thread and installs
// the toggle signal's handler.
void begin();

// Recording is off for good (the trace is lost, a child of fork): nothing
// turns it on again.
void end();

// The slow path's name decision: false when the function's probes are left
// out. A function the table does not hold yet is resolved and added, with
// the modules loaded since the last look.
bool keeps_by_name(std::uintptr_t function);

// The name filter keeps this function (the probe-cost measurement's).
void keep_function(std::uintptr_t function);

}  // namespace ombrel::runtime::control

namespace ombrel::runtime::control::platform {

// One function of a module the filter looked at: its run-time address and
// its names (demangled, with and without its parameters).
struct FunctionName {
  std::uintptr_t address = 0;
  std::string name;
};

// The functions of the modules loaded since the last call that carry probes
// (they import the entry points), by their symbol tables. `seen` counts the
// modules looked at, for the next call. False where the system has no way
// (Windows): the name filter is refused there.
bool new_probed_functions(std::uint64_t& seen, std::vector<FunctionName>& functions);
// Whether new_probed_functions can find any.
bool reads_symbol_tables();

// The toggle signal: a name (INT, SIGUSR2, USR2) or a number, 0 when bad.
int signal_number(const std::string& text);
// Installs `handler` for the signal, restarting interrupted calls; false
// where signals do not exist.
bool install_signal(int signal, void (*handler)(int));

void sleep_ns(std::uint64_t ns);

// A glob (*, ?, [...]) over the whole name.
bool glob_matches(const std::string& pattern, const std::string& name);

}  // namespace ombrel::runtime::control::platform
