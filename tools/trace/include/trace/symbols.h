// Names for the addresses in a trace: the executable's own symbols, and the
// imported names of its import slots for destinations outside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "trace/reader.h"

namespace ombrel::trace {

// The function symbols of one ELF or PE file, by link-time address.
class SymbolTable {
 public:
  // Throws TraceError (offset 0) when the file is not a readable ELF object
  // or PE image.
  static SymbolTable load(const std::string& path);
  // "name" at a symbol's start, "name+0x12" inside it.
  std::optional<std::string> name(std::uint64_t link_address) const;
  std::size_t size() const { return symbols_.size(); }

 private:
  static SymbolTable load_pe(const std::string& path);
  struct Symbol {
    std::string name;
    std::uint64_t size;
  };
  std::map<std::uint64_t, Symbol> symbols_;
};

// Names run-time addresses of one trace: a symbol of the executable, else the
// imported name whose slot held the address, else hex.
class AddressNamer {
 public:
  AddressNamer(const Trace& trace, std::optional<SymbolTable> executable_symbols);
  std::string name(std::uint64_t address) const;

 private:
  const Trace* trace_;
  std::optional<SymbolTable> symbols_;
  std::map<std::uint64_t, std::string> imports_;
};

std::string hex_address(std::uint64_t address);

}  // namespace ombrel::trace
