/*
 * Puts names to the raw addresses of a recorded trace by joining two sources: the function symbols
 * nm lists for the executable, at link-time addresses, and the import slots in the trace's header,
 * which hold run-time values. The header's load bias converts between the two: it is added when a
 * name is turned into an address and subtracted when an address is turned into a name. Names from
 * both sources are demangled, so callers pass names and prefixes in readable form.
 */
#include "trace_view.h"

#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace endtoend {

std::string demangle(const std::string& symbol) {
  int status = 0;
  // The demangler returns a buffer from malloc, hence std::free as the deleter. A symbol it
  // rejects, such as "main", comes back unchanged.
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? std::string(text.get()) : symbol;
}

namespace {

// A COFF symbol's C name: without the leading underscore, and without the
// "@N" of a stdcall function ("__Z11Thread_no_1Pv@4" is "_Z11Thread_no_1Pv").
std::string coff_name(std::string symbol) {
  // Just one underscore goes: "__Z1fv" must keep the other to be demangled as "_Z1fv".
  if (symbol.starts_with("_")) symbol.erase(0, 1);
  const auto at = symbol.rfind('@');
  // The size check keeps a name that ends in "@": with no characters after it, the search for a
  // non-digit would find none and the "@" would be cut.
  if (at != std::string::npos && at + 1 < symbol.size() &&
      symbol.find_first_not_of("0123456789", at + 1) == std::string::npos) {
    symbol.erase(at);
  }
  return symbol;
}

// A file that cannot be opened or has fewer than two bytes counts as no PE.
bool is_pe(const std::string& executable) {
  std::ifstream file(executable, std::ios::binary);
  char magic[2] = {};
  return file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace

ProgramSymbols ProgramSymbols::load(const std::string& executable) {
  const bool pe = is_pe(executable);
  const auto listing = testing_support::run({.argv = {NM_PROGRAM, "--defined-only", executable}});
  if (!listing.exited || listing.exit_status != 0) {
    throw std::runtime_error("nm " + executable + ": " + listing.describe());
  }
  ProgramSymbols symbols;
  std::istringstream lines(listing.out);
  std::string address, type, name;
  // Relies on three fields a line. --defined-only keeps out undefined symbols, which have no
  // address and would shift the fields.
  while (lines >> address >> type >> name) {
    // Code symbols only: T and t are global and local text, W and w weak ones, such as inline
    // functions and template instances.
    if (type != "T" && type != "t" && type != "W" && type != "w") continue;
    if (name.starts_with(".")) continue;  // a COFF section symbol (".text"), no function
    const std::uint64_t value = std::stoull(address, nullptr, 16);
    const std::string readable = demangle(pe ? coff_name(name) : name);
    // emplace keeps the first entry of a duplicate. Two symbols with one readable name resolve to
    // the address listed first, and two names at one address show the name listed first, though
    // both can still be looked up by name.
    symbols.by_name_.emplace(readable, value);
    symbols.by_address_.emplace(value, readable);
  }
  return symbols;
}

std::uint64_t ProgramSymbols::address_of(const std::string& name) const {
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) throw std::runtime_error("no function '" + name + "' in the symbol table");
  return found->second;
}

std::string ProgramSymbols::name_at(std::uint64_t link_address) const {
  const auto found = by_address_.find(link_address);
  if (found != by_address_.end()) return found->second;
  std::ostringstream hex;
  hex << "0x" << std::hex << link_address;
  return hex.str();
}

std::vector<std::uint64_t> ProgramSymbols::addresses_starting(const std::string& prefix) const {
  std::vector<std::uint64_t> addresses;
  // The map is sorted, so all names with the prefix follow one another from lower_bound on; the
  // addresses come out in name order.
  for (auto it = by_name_.lower_bound(prefix); it != by_name_.end() && it->first.starts_with(prefix); ++it) {
    addresses.push_back(it->second);
  }
  return addresses;
}

NamedTrace::NamedTrace(const std::string& path, const std::string& executable)
    : trace_(Trace::open(path)),
      symbols_(ProgramSymbols::load(executable.empty() ? trace_.header().executable.path : executable)) {}

std::uint64_t NamedTrace::function(const std::string& name) const {
  // For example, link address 0x1139 with a bias of 0x555555554000 gives 0x555555555139.
  return symbols_.address_of(name) + trace_.header().executable.load_bias;
}

std::vector<std::uint64_t> NamedTrace::imports_named(const std::string& prefix) const {
  std::vector<std::uint64_t> values;
  for (const auto& slot : trace_.header().imports) {
    if (demangle(slot.name).rfind(prefix, 0) == 0) values.push_back(slot.value);
  }
  return values;
}

std::vector<std::uint64_t> NamedTrace::calls_to(const std::string& prefix) const {
  auto values = imports_named(prefix);
  for (const auto address : symbols_.addresses_starting(prefix)) {
    // Only the symbols need the bias; the import values are run-time addresses already.
    values.push_back(address + trace_.header().executable.load_bias);
  }
  return values;
}

std::string NamedTrace::name(std::uint64_t address) const {
  // Imports are tried first, since their values usually lie outside the executable, where taking
  // off its bias means nothing. An address that neither source knows is shown as hex with the bias
  // subtracted, not as the trace holds it.
  if (const auto* slot = trace_.import_at(address)) return demangle(slot->name);
  return symbols_.name_at(address - trace_.header().executable.load_bias);
}

std::string NamedTrace::describe(const Event& event) const {
  std::string text = std::string(ombrel::probes::event_word(event.kind)) + ' ' + name(event.function);
  if (ombrel::probes::has_destination(event.kind)) text += " -> " + name(event.destination);
  return text;
}

std::vector<Event> NamedTrace::events(const ThreadInfo& thread) const {
  std::vector<Event> all;
  for_each_event(thread, [&](const Event& event) { all.push_back(event); });
  return all;
}

void NamedTrace::for_each_event(const ThreadInfo& thread, const std::function<void(const Event&)>& visit) const {
  auto stream = trace_.events(thread);
  // One Event is reused for every step, so a visitor must copy what it wants to keep.
  Event event;
  while (stream.next(event)) visit(event);
}

// `function` is a run-time address, as NamedTrace::function returns it. A thread without events is
// passed over, and the first match in the trace's order wins.
const ThreadInfo* NamedTrace::thread_entering_first(std::uint64_t function) const {
  for (const auto& thread : trace_.threads()) {
    auto stream = trace_.events(thread);
    Event first;
    if (stream.next(first) && first.kind == ombrel::probes::Kind::Enter && first.function == function) return &thread;
  }
  return nullptr;
}

testing_support::RunResult run_tool(const std::vector<std::string>& arguments) {
  // OMBREL_TOOL has to be a path, because execve does not search PATH. The exit status is left for
  // the caller to check.
  std::vector<std::string> argv{OMBREL_TOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing_support::run({.argv = argv});
}

}  // namespace endtoend
