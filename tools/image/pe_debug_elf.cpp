/*
 * Builds a small 32-bit ELF file in memory out of an i386 PE image, so that elfutils can read its
 * DWARF and function names. debug_elf() leaves room for the two headers at the front, appends
 * debug bytes, symbols, string tables and section headers behind it, and fills the front in last,
 * when the offsets and counts are known. debug_elf_descriptor() writes the result to a memory file
 * and hands over its descriptor.
 */
#include "pe_debug_elf.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace ombrel::image {
namespace {

// Copies the struct's bytes as the host lays them out, which matches the ELFDATA2LSB mark in the
// header on a little-endian host.
template <typename T>
void append(std::vector<std::uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// Pads with zeros up to the next multiple of `to`: with 4, a size of 53 becomes 56 and 56 stays.
void align(std::vector<std::uint8_t>& out, std::size_t to) { out.resize((out.size() + to - 1) / to * to, 0); }

// Returns where the text starts in the table. Both tables begin with a null byte, so offset 0 is
// the empty name; a first ".text" lands at 1 and the next name at 7.
std::uint32_t add_string(std::string& table, const std::string& text) {
  const auto at = static_cast<std::uint32_t>(table.size());
  table += text;
  table.push_back('\0');
  return at;
}

}  // namespace

std::vector<std::uint8_t> debug_elf(const PeImage& pe) {
  if (pe.architecture() != Architecture::i386) {
    throw ImageError("cannot read the debug information of '" + pe.format_name() + "' image: only PE32 i386 is read");
  }
  std::vector<Elf32_Shdr> headers(1);  // index 0: the null section
  std::string names(1, '\0');
  std::vector<std::uint8_t> out(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr), 0);

  // The image's sections where they are loaded, without their bytes; the
  // debug sections with theirs.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> loaded;  // address range per header index
  loaded.emplace_back(0, 0);
  for (const auto& section : pe.sections()) {
    Elf32_Shdr header{};
    header.sh_name = add_string(names, section.name);
    header.sh_addralign = 1;
    if (section.name.starts_with(".debug_")) {
      header.sh_type = SHT_PROGBITS;
      header.sh_offset = static_cast<Elf32_Off>(out.size());
      header.sh_size = static_cast<Elf32_Word>(section.bytes.size());
      out.insert(out.end(), section.bytes.begin(), section.bytes.end());
      // An empty range matches no function, and keeps `loaded` in step with `headers`.
      loaded.emplace_back(0, 0);
    } else {
      header.sh_type = SHT_NOBITS;
      header.sh_flags = SHF_ALLOC | (section.executable ? SHF_EXECINSTR : 0) | (section.writable ? SHF_WRITE : 0);
      header.sh_addr = static_cast<Elf32_Addr>(section.address);
      header.sh_offset = static_cast<Elf32_Off>(out.size());
      header.sh_size = static_cast<Elf32_Word>(section.size);
      loaded.emplace_back(section.address, section.address + section.size);
    }
    headers.push_back(header);
  }

  // Function symbols, file-local ones first as ELF wants them.
  std::string strings(1, '\0');
  std::vector<Elf32_Sym> symbols(1);
  std::vector<FunctionSymbol> functions = pe.function_symbols();
  std::stable_partition(functions.begin(), functions.end(), [](const auto& f) { return !f.global; });
  // ELF's sh_info of a symbol table is the index of the first non-local symbol. Counting starts at
  // 1 for the null symbol: two local functions make it 3.
  std::uint32_t first_global = 1;
  for (const auto& function : functions) {
    Elf32_Sym symbol{};
    symbol.st_name = add_string(strings, function.name);
    symbol.st_value = static_cast<Elf32_Addr>(function.address);
    symbol.st_size = static_cast<Elf32_Word>(function.size);
    symbol.st_info = ELF32_ST_INFO(function.global ? STB_GLOBAL : STB_LOCAL, STT_FUNC);
    // A function outside the loaded ranges keeps section index 0, which ELF reads as undefined.
    for (std::size_t i = 1; i < loaded.size(); ++i) {
      if (function.address >= loaded[i].first && function.address < loaded[i].second) {
        symbol.st_shndx = static_cast<Elf32_Section>(i);
      }
    }
    if (!function.global) ++first_global;
    symbols.push_back(symbol);
  }
  align(out, 4);
  // The symbol table is about to take index headers.size(), so .strtab has to be the very next
  // header: with six headers so far, .symtab is 6 and .strtab 7.
  const auto strtab_index = static_cast<Elf32_Word>(headers.size() + 1);
  Elf32_Shdr symtab{};
  symtab.sh_name = add_string(names, ".symtab");
  symtab.sh_type = SHT_SYMTAB;
  symtab.sh_offset = static_cast<Elf32_Off>(out.size());
  symtab.sh_size = static_cast<Elf32_Word>(symbols.size() * sizeof(Elf32_Sym));
  symtab.sh_link = strtab_index;
  symtab.sh_info = first_global;
  symtab.sh_addralign = 4;
  symtab.sh_entsize = sizeof(Elf32_Sym);
  for (const auto& symbol : symbols) append(out, symbol);
  headers.push_back(symtab);

  // The table's name goes into the section names before its bytes are
  // taken: the section names' own table holds its name too.
  const auto add_string_table = [&](const char* name, const std::string& table) {
    Elf32_Shdr header{};
    header.sh_name = add_string(names, name);
    header.sh_type = SHT_STRTAB;
    header.sh_offset = static_cast<Elf32_Off>(out.size());
    header.sh_size = static_cast<Elf32_Word>(table.size());
    header.sh_addralign = 1;
    out.insert(out.end(), table.begin(), table.end());
    headers.push_back(header);
  };
  add_string_table(".strtab", strings);
  const auto shstrtab_index = static_cast<Elf32_Half>(headers.size());
  // Has to come last, as a name added after these bytes are copied would be missing from the file.
  add_string_table(".shstrtab", names);

  align(out, 4);
  const auto section_headers = static_cast<Elf32_Off>(out.size());
  for (const auto& header : headers) append(out, header);

  Elf32_Ehdr elf{};
  std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
  elf.e_ident[EI_CLASS] = ELFCLASS32;
  elf.e_ident[EI_DATA] = ELFDATA2LSB;
  elf.e_ident[EI_VERSION] = EV_CURRENT;
  elf.e_type = ET_EXEC;
  elf.e_machine = EM_386;
  elf.e_version = EV_CURRENT;
  elf.e_entry = static_cast<Elf32_Addr>(pe.headers().image_base + pe.headers().entry_point);
  elf.e_phoff = sizeof(Elf32_Ehdr);
  elf.e_shoff = section_headers;
  elf.e_ehsize = sizeof(Elf32_Ehdr);
  elf.e_phentsize = sizeof(Elf32_Phdr);
  elf.e_phnum = 1;
  elf.e_shentsize = sizeof(Elf32_Shdr);
  elf.e_shnum = static_cast<Elf32_Half>(headers.size());
  elf.e_shstrndx = shstrtab_index;
  // Written through data() only now, since the appends above may have moved the buffer.
  std::memcpy(out.data(), &elf, sizeof elf);

  // The whole image as one loaded segment at its preferred base.
  Elf32_Phdr load{};
  // p_filesz stays 0: the segment tells the address range and holds no file content.
  load.p_type = PT_LOAD;
  load.p_vaddr = load.p_paddr = static_cast<Elf32_Addr>(pe.headers().image_base);
  load.p_memsz = pe.headers().size_of_image;
  load.p_flags = PF_R | PF_X;
  load.p_align = 0x1000;
  std::memcpy(out.data() + sizeof elf, &load, sizeof load);
  return out;
}

int debug_elf_descriptor(const PeImage& pe) {
  const auto bytes = debug_elf(pe);
  const int fd = ::memfd_create("pe-debug-elf", MFD_CLOEXEC);
  if (fd < 0) throw ImageError(std::string("cannot make a memory file for a PE's debug information: ") + std::strerror(errno));
  std::size_t done = 0;
  // write() may take only part of the bytes, so the loop goes on from where it stopped.
  while (done < bytes.size()) {
    const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) {
      // Saved before close(), which may change errno.
      const int error = errno;
      ::close(fd);
      throw ImageError(std::string("cannot write a PE's debug information to memory: ") + std::strerror(error));
    }
    done += static_cast<std::size_t>(wrote);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace ombrel::image
