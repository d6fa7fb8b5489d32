// The names and source lines of one image file by its link-time addresses:
// what every command that names an address asks of a module's file. They
// are the file's symbol table and line tables as libdw reads them (from a
// separate debug file where the file's own have none); an ELF file is read
// as it is, a PE image through its debug information presented as an ELF
// file (pe_debug_elf.h), so a new image format adds one case here. Only what
// naming needs is read, never the code or data. Not for use from two
// threads at once: libdw's handles cache what they read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ombrel::image {

class ModuleSymbols {
 public:
  // ImageError ("cannot open image ...", "cannot read image ...") when the
  // file cannot be opened or read as an ELF or PE image.
  static ModuleSymbols open(const std::string& path);
  // A module that names nothing, for a file that was not found or not read.
  ModuleSymbols();
  ModuleSymbols(ModuleSymbols&&) noexcept;
  ModuleSymbols& operator=(ModuleSymbols&&) noexcept;
  ~ModuleSymbols();

  // The link-time addresses its loaded segments span, [first, second).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> extent() const;

  struct Name {
    std::string symbol;        // as the symbol table spells it (mangled)
    std::uint64_t offset = 0;  // from the symbol's start
  };
  // The symbol that holds `address`, nothing where none does.
  std::optional<Name> name(std::uint64_t address) const;

  struct Line {
    std::string file;
    unsigned line = 0;  // 0 when the table gives none
  };
  std::optional<Line> line(std::uint64_t address) const;

  // The tables that the first lookups would read, read ahead: the symbol
  // table, then one compile unit's line table a call, until it says there
  // are no more, so that a caller can stop between two.
  void read_symbol_table() const;
  bool read_next_line_table() const;

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace ombrel::image
