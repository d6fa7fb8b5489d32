/*
 * Turns addresses into function names. Symbols are read from an ELF or PE file into a map ordered
 * by address, where a lookup takes the last symbol at or below the address and checks its size.
 * AddressNamer subtracts the executable's load bias and asks that table first, then the trace's
 * imports, and falls back to hex, so an address gets some text either way. A file that cannot be
 * opened or recognised ends in a TraceError at offset 0.
 */
#include "trace/symbols.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/hex.h"
#include "pe_image.h"

namespace ombrel::trace {

std::string hex_address(std::uint64_t address) { return ombrel::hex(address); }

namespace {

// A file shorter than two bytes is simply not PE; the ELF check then rejects it.
bool starts_with_mz(int fd) {
  char magic[2] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace

// A Windows image's function symbols are its COFF ones, without their C
// decoration (as the verifier names them), by their addresses at the
// image's preferred base: a trace's load bias for it is its run-time base
// minus that.
SymbolTable SymbolTable::load_pe(const std::string& path) {
  SymbolTable table;
  try {
    const auto pe = image::open_pe_image(path, image::PeContents::Symbols);
    for (const auto& function : pe->function_symbols()) {
      table.symbols_.emplace(function.address, Symbol{function.name, function.size});
    }
  } catch (const image::ImageError& error) {
    throw TraceError(0, error.what());
  }
  return table;
}

SymbolTable SymbolTable::load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw TraceError(0, std::strerror(errno));
  // load_pe() opens the path itself, so this descriptor is closed first.
  if (starts_with_mz(fd)) {
    ::close(fd);
    return load_pe(path);
  }
  // libelf requires this call before elf_begin().
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  SymbolTable table;
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
    if (elf) elf_end(elf);
    ::close(fd);
    throw TraceError(0, "not an ELF or PE file");
  }
  // The full symbol table where the file has one, else the dynamic one.
  for (const Elf64_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
      GElf_Shdr header;
      // A zero entry size would divide by zero below.
      if (gelf_getshdr(section, &header) == nullptr || header.sh_type != wanted || header.sh_entsize == 0) continue;
      Elf_Data* data = elf_getdata(section, nullptr);
      if (data == nullptr) continue;
      const auto count = header.sh_size / header.sh_entsize;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
        if (GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 || symbol.st_shndx == SHN_UNDEF) continue;
        const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
        if (name == nullptr || *name == '\0') continue;
        // Aliases share an address; the first (global before local in most
        // tables) is as good as any.
        table.symbols_.emplace(symbol.st_value, Symbol{name, symbol.st_size});
      }
    }
    // A full table without one usable function also leads on to the dynamic one.
    if (!table.symbols_.empty()) break;
  }
  elf_end(elf);
  ::close(fd);
  return table;
}

// For f at 0x1000 with size 0x20, 0x1000 gives "f", 0x101f gives "f+0x1f" and 0x1020 gives
// nothing. A symbol of size 0 names only its own address.
std::optional<std::string> SymbolTable::name(std::uint64_t link_address) const {
  auto found = symbols_.upper_bound(link_address);
  if (found == symbols_.begin()) return std::nullopt;
  --found;
  const std::uint64_t offset = link_address - found->first;
  if (offset == 0) return found->second.name;
  if (offset >= found->second.size) return std::nullopt;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "+0x%llx", static_cast<unsigned long long>(offset));
  return found->second.name + suffix;
}

// Keeps a pointer to the trace, which must outlive the namer.
AddressNamer::AddressNamer(const Trace& trace, std::optional<SymbolTable> executable_symbols)
    : trace_(&trace), symbols_(std::move(executable_symbols)) {
  for (const auto& slot : trace.header().imports) imports_.emplace(slot.value, slot.name);
}

std::string AddressNamer::name(std::uint64_t address) const {
  if (symbols_) {
    const std::uint64_t bias = trace_->header().executable.load_bias;
    // Below the bias the unsigned subtraction would wrap to a huge link address.
    if (address >= bias) {
      if (auto name = symbols_->name(address - bias)) return *name;
    }
  }
  // Imports match on the exact value only, never with an offset.
  if (auto found = imports_.find(address); found != imports_.end()) return found->second;
  return hex_address(address);
}

}  // namespace ombrel::trace
