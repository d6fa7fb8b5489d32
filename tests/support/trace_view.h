// A recorded trace of the instrumented program with names: its functions by
// their demangled symbols (from the executable's symbol table through nm,
// ELF or PE: a PE's C names lose their leading underscore and stdcall's @N),
// its destinations by the imports the loader bound. Addresses are compared
// as the trace holds them (run-time), so a test never trusts a name alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "subprocess.h"
#include "trace/reader.h"

namespace endtoend {

using ombrel::trace::Event;
using ombrel::probes::Kind;
using ombrel::trace::ThreadInfo;
using ombrel::trace::Trace;

std::string demangle(const std::string& symbol);

// Function symbols of an executable by link-time address, demangled
// ("Thread_no_1(void*)", "main"; "wmain" for "_wmain" of a PE).
class ProgramSymbols {
 public:
  static ProgramSymbols load(const std::string& executable);  // throws std::runtime_error
  // Throws std::runtime_error when no function has that name.
  std::uint64_t address_of(const std::string& name) const;
  // The name of the function starting at `link_address`, or hex.
  std::string name_at(std::uint64_t link_address) const;
  // The link-time addresses of the functions whose name starts with `prefix`.
  std::vector<std::uint64_t> addresses_starting(const std::string& prefix) const;

 private:
  std::map<std::string, std::uint64_t> by_name_;
  std::map<std::uint64_t, std::string> by_address_;
};

class NamedTrace {
 public:
  // Names from the executable the trace's header records, or from
  // `executable` (a trace recorded under Wine records a Windows path).
  explicit NamedTrace(const std::string& path, const std::string& executable = "");
  const Trace& trace() const { return trace_; }

  // The run-time address of one of the executable's functions.
  std::uint64_t function(const std::string& name) const;
  // The values of the import slots whose demangled name starts with `prefix`
  // ("std::ostream::write(", "ExitProcess"): what a call through them reaches.
  std::vector<std::uint64_t> imports_named(const std::string& prefix) const;
  // Where a call of an imported function named so goes: its slots' values,
  // and the executable's own functions of that name, the stubs `jmp *slot`
  // that a PE's import library links in for calls not declared dllimport.
  std::vector<std::uint64_t> calls_to(const std::string& prefix) const;

  std::string name(std::uint64_t address) const;
  std::string describe(const Event& event) const;  // "start main -> ExitProcess"

  std::vector<Event> events(const ThreadInfo& thread) const;
  // Streams a thread's events without holding them (a whole run has millions).
  void for_each_event(const ThreadInfo& thread, const std::function<void(const Event&)>& visit) const;
  // The thread whose first event is the entry of `function`, or null.
  const ThreadInfo* thread_entering_first(std::uint64_t function) const;

 private:
  Trace trace_;
  ProgramSymbols symbols_;
};

// The host tool with `arguments`, standard output captured.
testing_support::RunResult run_tool(const std::vector<std::string>& arguments);

}  // namespace endtoend
