// Turning addresses into names: function addresses through the loaded
// modules' symbol tables and debug information, destinations of calls out
// also through the import slots the loader resolved.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "call_tree.h"
#include "event.h"

namespace ombrel::profile {

struct Symbol {
  std::string name;    // demangled; "0x…" when nothing names the address
  std::string file;    // source file, empty without debug information
  unsigned line = 0;   // 0 when unknown
  std::string module;  // path of the module holding the address, may be empty
  uint64_t module_start = 0;
};

class Symbolizer {
 public:
  virtual ~Symbolizer() = default;
  virtual Symbol lookup(uint64_t address) const = 0;
  // The name alone, which may take less finding than the source line.
  virtual std::string name(uint64_t address) const { return lookup(address).name; }
};

// Demangles C++ names; returns others unchanged.
std::string demangle(const std::string& name);
std::string hex_address(uint64_t address);

// Names from a fixed table, for tests and for traces that carry names.
class TableSymbolizer : public Symbolizer {
 public:
  void add(uint64_t address, Symbol symbol) { table_[address] = std::move(symbol); }
  Symbol lookup(uint64_t address) const override;

 private:
  std::map<uint64_t, Symbol> table_;
};

// Import slots first (exact values), then the module that holds the address
// and its symbol table and line table (image::ModuleSymbols) from the file
// found for it (ModuleInfo::file). A module without a file holds no address;
// one whose file has no symbol there names it "module+0x…". Every command
// that names addresses names them here.
class ModuleSymbolizer : public Symbolizer {
 public:
  ModuleSymbolizer(std::vector<ModuleInfo> modules, std::vector<ImportSlot> imports);
  ~ModuleSymbolizer() override;
  Symbol lookup(uint64_t address) const override;
  // An import slot's name needs no module file opened, nor a line table.
  std::string name(uint64_t address) const override;
  const std::vector<ModuleInfo>& modules() const { return modules_; }
  // Reads every module's symbol table and line tables ahead of the first
  // lookups there, which then find them read, until `stop` is requested.
  // Lookups on other threads may go on meanwhile, and give what they give
  // without it.
  void preload(std::stop_token stop) const;
  struct Tables;

 private:
  Symbol find(uint64_t address, bool source) const;
  Tables& tables(size_t index) const;
  std::vector<ModuleInfo> modules_;  // sorted by start
  std::map<uint64_t, std::string> imports_;
  mutable std::vector<std::unique_ptr<Tables>> tables_;  // opened on first use, one per module
  // libdw's handles cache what they read and are not to be shared between
  // threads, while two modules' handles share nothing: a module's entry in
  // tables_ and every call into it go under its own lock, so that reading
  // one module's tables holds up no lookup in another.
  mutable std::vector<std::mutex> locks_;
};

// `symbols.preload` on a thread of its own while the caller reads a trace on
// `jobs` threads, where reading the modules' tables would otherwise wait for
// the profile (the report's first lookup) or hold up the read (the
// builder's); none when jobs is 1, which asks for a single thread, or when
// a debuginfod server is configured (DEBUGINFOD_URLS).
// Destroying or resetting the handle stops the preload and waits for it.
std::jthread preload_symbols(const ModuleSymbolizer& symbols, unsigned jobs);

// Caches lookups and writes the labels that every report and export shows
// for a frame.
class Names {
 public:
  explicit Names(const Symbolizer& symbols) : symbols_(symbols) {}
  const Symbol& symbol(uint64_t address) const;
  // The whole name, which filters match and diff pairs by.
  const std::string& name(uint64_t address) const { return symbol(address).name; }
  // The name printed: the whole name, or after use_short_names() the short
  // one (common/symbol_names.h).
  const std::string& shown(uint64_t address) const;
  // "f", "f [handler]", "write [tail jump from thunk]", with shown names.
  std::string label(const FrameKey& key) const;
  std::string function_label(FrameKind kind, uint64_t address) const;
  // The same with whole names, for tooltips beside a short label.
  std::string full_label(const FrameKey& key) const;
  // Every name that `profile` shows, from now on as short as keeps it apart
  // from the others there.
  void use_short_names(const Profile& profile);

 private:
  const Symbolizer& symbols_;
  mutable std::map<uint64_t, Symbol> cache_;
  std::unordered_map<uint64_t, std::string> short_;
};

}  // namespace ombrel::profile
