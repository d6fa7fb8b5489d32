/*
 * Reads the running process's modules and the executable's import slots out of the ELF headers and
 * dynamic tables already mapped in memory. Both public functions hand a vector through
 * dl_iterate_phdr to a callback that appends to it. The module walk visits every loaded image,
 * while the import walk ends at the first, collects its dynamic table addresses and then decodes
 * its relocations into slots.
 */
#include "image_info.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "import_relocations.h"

namespace ombrel::runtime {
namespace {

// readlink writes no terminator, so the string takes its length from the result. Failure gives an
// empty path, and a path beyond 4096 bytes is cut.
std::string executable_path() {
  char buffer[4096];
  const ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

// Returns the id as raw bytes, not hex text, or an empty string when no note carries one.
std::string build_id(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& header = info.dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info.dlpi_addr + header.p_vaddr);
    const auto* const end = at + header.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const auto* name = at + sizeof note;
      // The sizes in a note leave out its padding to 4 bytes: a 7-byte name takes 8 bytes, a
      // 20-byte descriptor exactly 20.
      const auto* desc = name + ((note.n_namesz + 3) & ~3u);
      const auto* next = desc + ((note.n_descsz + 3) & ~3u);
      // A note that would run past the segment ends the walk of this segment only; a later PT_NOTE
      // is still searched.
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return std::string(reinterpret_cast<const char*>(desc), note.n_descsz);
      }
      at = next;
    }
  }
  return {};
}

int add_module(dl_phdr_info* info, std::size_t, void* data) {
  auto& modules = *static_cast<std::vector<LoadedModule>*>(data);
  LoadedModule module;
  // The loader reports the executable first, usually with an empty name, so an empty vector marks
  // it. The caller must therefore start with no modules.
  module.path = modules.empty() ? executable_path() : std::string(info->dlpi_name ? info->dlpi_name : "");
  module.load_bias = info->dlpi_addr;
  module.build_id = build_id(*info);
  modules.push_back(std::move(module));
  return 0;
}

// Addresses are run-time ones and sizes are in bytes; zero stands for an entry the dynamic section
// does not have.
struct DynamicTables {
  std::uintptr_t symbols = 0, strings = 0, strings_size = 0;
  std::uintptr_t rela = 0, rela_size = 0, rel = 0, rel_size = 0;
  std::uintptr_t plt = 0, plt_size = 0, plt_kind = 0;
};

// The loader rewrites the dynamic section's pointers to run-time addresses
// where the section is writable; an unrelocated one is below the bias.
std::uintptr_t run_time(std::uintptr_t pointer, std::uintptr_t bias) { return pointer < bias ? pointer + bias : pointer; }

bool is_import(std::uint32_t type) {
  return std::find(std::begin(arch::kImportRelocations), std::end(arch::kImportRelocations), type) !=
         std::end(arch::kImportRelocations);
}

// Serves both Rel and Rela: they differ by the addend, which is not needed because the slot's
// value is read from memory.
template <typename Relocation>
void add_imports(std::uintptr_t table, std::uintptr_t size, const DynamicTables& tables, std::uintptr_t bias,
                 std::vector<ImportSlot>& imports) {
  const auto* relocations = reinterpret_cast<const Relocation*>(table);
  const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(tables.symbols);
  const auto* strings = reinterpret_cast<const char*>(tables.strings);
  for (std::size_t i = 0; i < size / sizeof(Relocation); ++i) {
    const auto& relocation = relocations[i];
    // ELF64 keeps the symbol in r_info's upper 32 bits, ELF32 in its upper 24.
    constexpr unsigned symbol_shift = sizeof(relocation.r_info) == 8 ? 32 : 8;
    const auto symbol = relocation.r_info >> symbol_shift;
    // In ELF32 an r_info of 0x507 gives symbol 5 and type 7; in ELF64 the same pair is
    // 0x500000007.
    const auto type = static_cast<std::uint32_t>(relocation.r_info & ((decltype(relocation.r_info){1} << symbol_shift) - 1));
    // Symbol 0 is the reserved null entry, so such a relocation has no name to report.
    if (symbol == 0 || !is_import(type)) continue;
    const auto name_offset = symbols[symbol].st_name;
    if (name_offset >= tables.strings_size) continue;
    ImportSlot slot;
    slot.slot_address = bias + relocation.r_offset;
    // This is what the slot holds now. Under lazy binding, a function not yet called may still
    // show an address in the executable's own PLT.
    slot.value = *reinterpret_cast<const std::uintptr_t*>(bias + relocation.r_offset);
    slot.name = std::string(strings + name_offset, strnlen(strings + name_offset, tables.strings_size - name_offset));
    imports.push_back(std::move(slot));
  }
}

int add_executable_imports(dl_phdr_info* info, std::size_t, void* data) {
  auto& imports = *static_cast<std::vector<ImportSlot>*>(data);
  const std::uintptr_t bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    DynamicTables tables;
    // Entries may come in any order, so all are collected before a table is used.
    for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(bias + info->dlpi_phdr[i].p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
      const std::uintptr_t value = entry->d_un.d_val;
      switch (entry->d_tag) {
        case DT_SYMTAB: tables.symbols = run_time(value, bias); break;
        case DT_STRTAB: tables.strings = run_time(value, bias); break;
        case DT_STRSZ: tables.strings_size = value; break;
        case DT_RELA: tables.rela = run_time(value, bias); break;
        case DT_RELASZ: tables.rela_size = value; break;
        case DT_REL: tables.rel = run_time(value, bias); break;
        case DT_RELSZ: tables.rel_size = value; break;
        case DT_JMPREL: tables.plt = run_time(value, bias); break;
        case DT_PLTRELSZ: tables.plt_size = value; break;
        case DT_PLTREL: tables.plt_kind = value; break;
        default: break;
      }
    }
    if (tables.symbols == 0 || tables.strings == 0) break;
    if (tables.rela) add_imports<ElfW(Rela)>(tables.rela, tables.rela_size, tables, bias, imports);
    if (tables.rel) add_imports<ElfW(Rel)>(tables.rel, tables.rel_size, tables, bias, imports);
    // DT_PLTREL tells which of the two layouts the PLT's relocations have; reading them with the
    // other would use the wrong entry size.
    if (tables.plt && tables.plt_kind == DT_RELA) add_imports<ElfW(Rela)>(tables.plt, tables.plt_size, tables, bias, imports);
    if (tables.plt && tables.plt_kind == DT_REL) add_imports<ElfW(Rel)>(tables.plt, tables.plt_size, tables, bias, imports);
    break;
  }
  return 1;  // the executable comes first; the rest are not ours to name
}

}  // namespace

std::vector<LoadedModule> loaded_modules() {
  std::vector<LoadedModule> modules;
  dl_iterate_phdr(add_module, &modules);
  return modules;
}

std::vector<ImportSlot> executable_imports() {
  std::vector<ImportSlot> imports;
  dl_iterate_phdr(add_executable_imports, &imports);
  return imports;
}

}  // namespace ombrel::runtime
