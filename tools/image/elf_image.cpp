#include "elf_image.h"

#include <elf.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "exception_tables.h"
#include "function_list.h"
#include "image_file.h"

namespace ombrel::image {
namespace {

// What the toolchain links into every executable around the program's own
// code: the process entry, the init/fini prologues and the transactional-
// memory and destructor-list helpers of crtbegin, the PIC register thunks.
constexpr std::array<std::string_view, 11> kStartupNames = {
    "_start", "_init", "_fini", "deregister_tm_clones", "register_tm_clones", "__do_global_dtors_aux",
    "frame_dummy", "__libc_csu_init", "__libc_csu_fini", "_dl_relocate_static_pie", "__libc_start_main"};

// The build id note, where the loader sees it (the program headers' notes,
// what the runtime recorded), else in a note section, for files whose
// program headers were stripped away (debug files).
std::string gnu_build_id(Elf* elf) {
  const auto in_notes = [](Elf_Data* data) -> std::optional<std::string> {
    if (data == nullptr || data->d_buf == nullptr) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
    GElf_Nhdr note;
    std::size_t offset = 0, name_at = 0, descriptor_at = 0;
    while ((offset = gelf_getnote(data, offset, &note, &name_at, &descriptor_at)) > 0) {
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(bytes + name_at, "GNU", 4) == 0) {
        return ombrel::hex_bytes({bytes + descriptor_at, note.n_descsz});
      }
    }
    return std::nullopt;
  };
  std::size_t segments = 0;
  if (elf_getphdrnum(elf, &segments) == 0) {
    for (std::size_t i = 0; i < segments; ++i) {
      GElf_Phdr segment;
      if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr || segment.p_type != PT_NOTE) continue;
      if (auto id = in_notes(elf_getdata_rawchunk(elf, segment.p_offset, segment.p_filesz, ELF_T_NHDR))) return *id;
    }
  }
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr section;
    if (gelf_getshdr(scn, &section) == nullptr || section.sh_type != SHT_NOTE) continue;
    if (auto id = in_notes(elf_getdata(scn, nullptr))) return *id;
  }
  return "";
}

class ElfImage final : public Image {
 public:
  explicit ElfImage(const std::string& path) : path_(path) { load(); }

  Architecture architecture() const override { return architecture_; }
  std::string format_name() const override {
    return std::string(architecture_ == Architecture::i386 ? "ELF32 i386" : "ELF64 x86-64") +
           (position_independent_ ? " position-independent" : "");
  }
  const std::vector<Section>& sections() const override { return sections_; }
  const std::vector<FunctionSymbol>& function_symbols() const override { return functions_; }

  std::optional<SlotValue> slot(std::uint64_t address) const override {
    // A relocation wins over the word in the file, because the loader will overwrite that word.
    if (const auto found = slots_.find(address); found != slots_.end()) return found->second;
    // An image loaded where it was linked holds its link-time words as they are.
    if (position_independent_) return std::nullopt;
    const auto word = bytes_at(address, pointer_size());
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    // Assembles the word in little-endian order: bytes 78 56 34 12 give 0x12345678.
    for (std::size_t i = 0; i < word.size(); ++i) value |= std::uint64_t{word[i]} << (8 * i);
    return SlotValue{SlotValue::Kind::Address, {}, value};
  }

  std::optional<std::string> import_stub(std::uint64_t address) const override {
    // The key is the start of a 16-byte entry, so an address inside a stub, such as that of its
    // jmp, finds nothing unless the jmp opens the entry.
    if (const auto found = stubs_.find(address); found != stubs_.end()) return found->second;
    return std::nullopt;
  }

  std::optional<std::uint64_t> forwarding_stub(std::uint64_t address) const override {
    if (const auto found = forwarding_.find(address); found != forwarding_.end()) return found->second;
    return std::nullopt;
  }

  std::vector<std::string> imported_names() const override { return {imports_.begin(), imports_.end()}; }
  std::vector<HandlerEntry> handler_entries() const override { return handlers_; }
  std::string build_id() const override { return build_id_; }

  CodeOrigin code_origin(std::uint64_t address) const override {
    // No units at all means the origin is unknown, which differs from the result below, where
    // debug information exists but does not cover the address.
    if (units_.empty()) return {};
    for (const auto& unit : units_) {
      if (address >= unit.begin && address < unit.end) return {CodeOrigin::Kind::CompileUnit, unit.name};
    }
    return {CodeOrigin::Kind::NoCompileUnit, {}};
  }

  std::optional<DataSymbol> data_object_at(std::uint64_t address) const override {
    // upper_bound finds the first object that starts after the address, so the one before it is
    // the only candidate. With 8-byte objects at 0x100 and 0x200, 0x204 finds the second and 0x208
    // finds nothing.
    auto it = std::upper_bound(objects_.begin(), objects_.end(), address,
                               [](std::uint64_t a, const DataSymbol& o) { return a < o.address; });
    if (it == objects_.begin()) return std::nullopt;
    --it;
    // The candidate starts at or below the address, so the subtraction cannot wrap.
    if (address - it->address < it->size) return *it;
    return std::nullopt;
  }

  const std::map<std::string, unsigned>* built_functions() const override { return built_ ? &*built_ : nullptr; }

  std::optional<std::string> startup_code(const FunctionSymbol& function) const override {
    const std::string_view name = function.name;
    // Names must match exactly, except for the thunks, whose suffix names a register, as in
    // "__x86.get_pc_thunk.bx".
    if (std::find(kStartupNames.begin(), kStartupNames.end(), name) != kStartupNames.end() ||
        name.starts_with("__x86.get_pc_thunk.")) {
      return "C runtime start-up code";
    }
    // A function that lies in another section, for example .init, is reported by that section's
    // name.
    if (function.section != ".text") return "toolchain code in " + function.section;
    return std::nullopt;
  }

 private:
  [[noreturn]] void fail(const std::string& cause) const {
    throw ImageError("cannot read image '" + path_ + "': " + cause);
  }

  void load() {
    elf_version(EV_CURRENT);
    const ImageFile file = ImageFile::open(path_);
    file_size_ = file.size();
    Elf* elf = elf_begin(file.descriptor(), ELF_C_READ, nullptr);
    try {
      if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) fail("not an ELF file");
      read(elf);
    } catch (...) {
      if (elf) elf_end(elf);
      throw;
    }
    elf_end(elf);
  }

  // libelf reads a file cut short as far as it goes and gives the rest as
  // missing: no section headers, sections without data. The verifier would
  // then find no code and call every rule broken, so each table and each
  // section's content the headers place must lie inside the file.
  void check_extents(Elf* elf, const GElf_Ehdr& header) {
    const auto inside = [&](std::uint64_t at, std::uint64_t size) {
      return at <= file_size_ && size <= file_size_ - at;
    };
    const auto cut = [&](const std::string& what, std::uint64_t at, std::uint64_t size) {
      fail(what + " at " + hex(at) + " (" + std::to_string(size) + " bytes) lies past the end of the file (" +
           std::to_string(file_size_) + " bytes): the file is cut short or damaged");
    };
    // The counts as the header gives them; only a count too large for its
    // field lives in the first section header (a table that must be inside).
    const auto table = [&](const char* what, std::uint64_t at, std::uint64_t count, std::uint64_t entry) {
      if (count != 0 && !inside(at, count * entry)) cut(what, at, count * entry);
    };
    if (header.e_shoff == 0) fail("no section headers");
    table("the section header table", header.e_shoff, std::max<std::uint64_t>(header.e_shnum, 1), header.e_shentsize);
    table("the program header table", header.e_phoff, header.e_phnum, header.e_phentsize);
    std::size_t segments = 0, sections = 0;
    if (elf_getphdrnum(elf, &segments) != 0 || elf_getshdrnum(elf, &sections) != 0) fail(elf_errmsg(-1));
    table("the section header table", header.e_shoff, sections, header.e_shentsize);
    table("the program header table", header.e_phoff, segments, header.e_phentsize);
    for (std::size_t i = 0; i < segments; ++i) {
      GElf_Phdr segment;
      if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr) fail(elf_errmsg(-1));
      if (segment.p_type == PT_LOAD && !inside(segment.p_offset, segment.p_filesz)) {
        cut("segment " + std::to_string(i), segment.p_offset, segment.p_filesz);
      }
    }
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr section;
      if (gelf_getshdr(scn, &section) == nullptr) fail(elf_errmsg(-1));
      if (section.sh_type != SHT_NOBITS && !inside(section.sh_offset, section.sh_size)) {
        cut("section " + std::to_string(elf_ndxscn(scn)), section.sh_offset, section.sh_size);
      }
    }
  }

  void read(Elf* elf) {
    GElf_Ehdr header;
    if (gelf_getehdr(elf, &header) == nullptr) fail(elf_errmsg(-1));
    const int elf_class = gelf_getclass(elf);
    if (header.e_machine == EM_386 && elf_class == ELFCLASS32) {
      architecture_ = Architecture::i386;
    } else if (header.e_machine == EM_X86_64 && elf_class == ELFCLASS64) {
      architecture_ = Architecture::x86_64;
    } else {
      fail("machine " + std::to_string(header.e_machine) + " is neither i386 nor x86-64");
    }
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) fail("not an executable");
    position_independent_ = header.e_type == ET_DYN;
    check_extents(elf, header);

    std::size_t names_index = 0;
    if (elf_getshdrstrndx(elf, &names_index) != 0) fail(elf_errmsg(-1));

    struct Raw {
      Elf_Scn* scn;
      GElf_Shdr header;
      std::string name;
    };
    std::vector<Raw> raw;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
      Raw entry{scn, {}, {}};
      if (gelf_getshdr(scn, &entry.header) == nullptr) fail(elf_errmsg(-1));
      const char* name = elf_strptr(elf, names_index, entry.header.sh_name);
      entry.name = name ? name : "";
      raw.push_back(entry);
    }
    // Section indices in symbols count from 1 (index 0 is the null section).
    const auto by_index = [&](std::size_t index) -> const Raw* {
      return index >= 1 && index <= raw.size() ? &raw[index - 1] : nullptr;
    };

    for (const auto& entry : raw) {
      if (entry.name == ombrel::kFunctionListSection && entry.header.sh_type == SHT_PROGBITS) read_function_list(entry.scn);
      if ((entry.header.sh_flags & SHF_ALLOC) == 0) continue;
      Section section;
      section.name = entry.name;
      section.address = entry.header.sh_addr;
      section.size = entry.header.sh_size;
      section.executable = (entry.header.sh_flags & SHF_EXECINSTR) != 0;
      section.writable = (entry.header.sh_flags & SHF_WRITE) != 0;
      if (entry.header.sh_type != SHT_NOBITS) {
        Elf_Data* data = elf_rawdata(entry.scn, nullptr);
        if (data == nullptr && section.size != 0) fail("section '" + entry.name + "': " + elf_errmsg(-1));
        if (data != nullptr && data->d_buf != nullptr) {
          const auto* begin = static_cast<const std::uint8_t*>(data->d_buf);
          section.bytes.assign(begin, begin + std::min<std::uint64_t>(data->d_size, section.size));
        }
      }
      sections_.push_back(std::move(section));
    }

    // Function symbols: the full table if the image kept it, else the dynamic one.
    const Raw* symbols = nullptr;
    for (const auto& entry : raw) {
      if (entry.header.sh_type == SHT_SYMTAB) symbols = &entry;
    }
    if (symbols == nullptr) {
      for (const auto& entry : raw) {
        if (entry.header.sh_type == SHT_DYNSYM) symbols = &entry;
      }
    }
    if (symbols != nullptr) {
      // The linker writes each object's local symbols after a file symbol
      // of its own, and every global after all of them.
      int unit = -1;
      std::string unit_name;
      for_each_symbol(elf, *symbols, [&](const GElf_Sym& symbol, const char* name) {
        const unsigned type = GELF_ST_TYPE(symbol.st_info);
        const bool local = GELF_ST_BIND(symbol.st_info) == STB_LOCAL;
        if (type == STT_FILE) {
          ++unit;
          unit_name = name;
          return;
        }
        if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE) return;
        const Raw* section = by_index(symbol.st_shndx);
        if (section == nullptr) return;
        if (type == STT_OBJECT && symbol.st_size != 0 && (section->header.sh_flags & SHF_ALLOC) != 0) {
          objects_.push_back(DataSymbol{name, symbol.st_value, symbol.st_size});
          return;
        }
        if (type != STT_FUNC && type != STT_GNU_IFUNC) return;
        if ((section->header.sh_flags & SHF_EXECINSTR) == 0) return;
        functions_.push_back(FunctionSymbol{name, symbol.st_value, symbol.st_size, !local, section->name,
                                            local && unit >= 0 ? unit : -1, local ? unit_name : std::string(),
                                            GELF_ST_BIND(symbol.st_info) == STB_WEAK});
      });
    }
    std::sort(functions_.begin(), functions_.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    std::sort(objects_.begin(), objects_.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
    read_compile_units(elf);

    for (const auto& entry : raw) {
      if (entry.header.sh_type == SHT_DYNSYM) {
        for_each_symbol(elf, entry, [&](const GElf_Sym& symbol, const char* name) {
          if (symbol.st_shndx == SHN_UNDEF && name[0] != '\0') imports_.insert(name);
        });
      }
      if ((entry.header.sh_type == SHT_REL || entry.header.sh_type == SHT_RELA) &&
          (entry.header.sh_flags & SHF_ALLOC) != 0) {
        read_relocations(elf, entry.scn, entry.header, by_index(entry.header.sh_link));
      }
    }
    build_id_ = gnu_build_id(elf);
    find_import_stubs();
    handlers_ = read_handler_entries(*this, path_);
  }

  // Visits the null symbol at index 0 too; the visitors drop it because it is undefined and has no
  // name. The table is a template parameter because its type is local to read().
  template <typename Visit>
  void for_each_symbol(Elf* elf, const auto& table, Visit visit) {
    Elf_Data* data = elf_getdata(table.scn, nullptr);
    if (data == nullptr || table.header.sh_entsize == 0) return;
    const std::size_t count = data->d_size / table.header.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
      const char* name = elf_strptr(elf, table.header.sh_link, symbol.st_name);
      visit(symbol, name ? name : "");
    }
  }

  // Records in slots_ what each relocated word will hold: an address as linked, before any load
  // base is added, or the name of an import. Other relocation types, such as COPY, add no slot.
  template <typename Raw>
  void read_relocations(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, const Raw* symbol_table) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || header.sh_entsize == 0) return;
    Elf_Data* symbols = symbol_table ? elf_getdata(symbol_table->scn, nullptr) : nullptr;
    const bool with_addend = header.sh_type == SHT_RELA;
    const std::size_t count = data->d_size / header.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Rela relocation{};
      if (with_addend) {
        if (gelf_getrela(data, static_cast<int>(i), &relocation) == nullptr) continue;
      } else {
        GElf_Rel rel;
        if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) continue;
        relocation.r_offset = rel.r_offset;
        relocation.r_info = rel.r_info;
        // REL keeps the addend in the word it relocates.
        const auto word = bytes_at(rel.r_offset, pointer_size());
        for (std::size_t b = 0; b < word.size(); ++b) {
          relocation.r_addend = static_cast<GElf_Sxword>(static_cast<std::uint64_t>(relocation.r_addend) |
                                                         (std::uint64_t{word[b]} << (8 * b)));
        }
      }
      const unsigned type = static_cast<unsigned>(GELF_R_TYPE(relocation.r_info));
      const std::size_t symbol_index = GELF_R_SYM(relocation.r_info);
      const bool i386 = architecture_ == Architecture::i386;
      const bool relative = i386 ? type == R_386_RELATIVE : type == R_X86_64_RELATIVE;
      const bool bound = i386 ? (type == R_386_GLOB_DAT || type == R_386_JMP_SLOT || type == R_386_32)
                              : (type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT || type == R_X86_64_64);
      std::uint64_t addend = static_cast<std::uint64_t>(relocation.r_addend);
      // The addend may arrive sign-extended to 64 bits, while an i386 address has 32.
      if (i386) addend &= 0xffffffffu;
      if (relative) {
        // The loader adds its base to the addend, so the addend alone is the link-time address.
        slots_[relocation.r_offset] = SlotValue{SlotValue::Kind::Address, {}, addend};
        continue;
      }
      if (!bound || symbols == nullptr || symbol_index == 0) continue;
      GElf_Sym symbol;
      if (gelf_getsym(symbols, static_cast<int>(symbol_index), &symbol) == nullptr) continue;
      const char* name = elf_strptr(elf, symbol_table->header.sh_link, symbol.st_name);
      // GLOB_DAT and JUMP_SLOT ignore the addend; the absolute forms add it.
      const bool adds = i386 ? type == R_386_32 : type == R_X86_64_64;
      if (symbol.st_shndx == SHN_UNDEF) {
        slots_[relocation.r_offset] = SlotValue{SlotValue::Kind::ImportedFunction, name ? name : "", 0};
      } else {
        std::uint64_t value = symbol.st_value + (adds ? addend : 0);
        // Brings a negative addend back into range: 0x08049000 plus 0xfffffffc wraps to
        // 0x08048ffc.
        if (i386) value &= 0xffffffffu;
        slots_[relocation.r_offset] = SlotValue{SlotValue::Kind::Address, {}, value};
      }
    }
  }

  // Lazy-binding stubs: `jmp *slot` (ff 25), possibly behind a bnd or
  // endbr prefix, in one of the .plt sections. Entries are 16 bytes. In a
  // shared library a stub's slot may name a function the library defines
  // itself (a default-visibility one, which another object could
  // interpose): the stub forwards to it.
  void find_import_stubs() {
    for (const auto& section : sections_) {
      if (!section.executable || !section.name.starts_with(".plt")) continue;
      const auto& b = section.bytes;
      for (std::size_t i = 0; i + 6 <= b.size(); ++i) {
        if (b[i] != 0xff || b[i + 1] != 0x25) continue;
        std::uint32_t field = 0;
        for (int k = 0; k < 4; ++k) field |= std::uint32_t{b[i + 2 + k]} << (8 * k);
        const std::uint64_t slot_address =
            architecture_ == Architecture::i386
                ? field
                : section.address + i + 6 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(field)));
        const auto found = slots_.find(slot_address);
        if (found == slots_.end()) continue;
        if (found->second.kind == SlotValue::Kind::ImportedFunction)
          stubs_[section.address + i / 16 * 16] = found->second.import;
        else if (found->second.kind == SlotValue::Kind::Address)
          forwarding_[section.address + i / 16 * 16] = found->second.address;
      }
    }
  }

  // The code ranges of every compile unit in the debug information. An image
  // without any (built without -g, or stripped) leaves units_ empty, and
  // code_origin() then knows nothing. Unreadable debug information counts as
  // none: it only ever narrows what is checked when it is sound.
  void read_function_list(Elf_Scn* scn) {
    Elf_Data* data = elf_rawdata(scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr) return;
    const std::string_view text(static_cast<const char*>(data->d_buf), data->d_size);
    auto& names = built_.emplace();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\0', at), text.size());
      if (end > at) ++names[std::string(text.substr(at, end - at))];
      at = end + 1;
    }
  }

  void read_compile_units(Elf* elf) {
    Dwarf* dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    if (dwarf == nullptr) return;
    // libdw hands out a name held in the unit itself (DW_FORM_string)
    // without checking that it ends inside its section: a name is taken up
    // to the end of the section that holds it, and one outside every
    // section's data is none. The data is what libdw read (decompressed
    // where the file compresses it).
    std::vector<std::pair<const char*, const char*>> extents;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr header;
      if (gelf_getshdr(scn, &header) == nullptr || (header.sh_flags & SHF_ALLOC) != 0) continue;
      for (Elf_Data* data = elf_getdata(scn, nullptr); data != nullptr; data = elf_getdata(scn, data)) {
        if (data->d_buf != nullptr) {
          const auto* begin = static_cast<const char*>(data->d_buf);
          extents.emplace_back(begin, begin + data->d_size);
        }
      }
    }
    const auto bounded = [&](const char* text) -> std::string {
      if (text == nullptr) return "";
      for (const auto& [begin, end] : extents) {
        if (text >= begin && text < end) return std::string(text, strnlen(text, static_cast<std::size_t>(end - text)));
      }
      return "";
    };
    Dwarf_CU* cu = nullptr;
    Dwarf_Die die;
    Dwarf_Half version = 0;
    std::uint8_t unit_type = 0;
    while (dwarf_get_units(dwarf, cu, &cu, &version, &unit_type, &die, nullptr) == 0) {
      if (unit_type != DW_UT_compile && unit_type != DW_UT_partial) continue;
      const std::string name = bounded(dwarf_diename(&die));
      Dwarf_Addr base = 0, begin = 0, end = 0;
      for (ptrdiff_t offset = 0; (offset = dwarf_ranges(&die, offset, &base, &begin, &end)) > 0;) {
        if (end > begin) units_.push_back(Unit{begin, end, name});
      }
    }
    dwarf_end(dwarf);
  }

  std::string path_;
  std::uint64_t file_size_ = 0;
  Architecture architecture_ = Architecture::i386;
  bool position_independent_ = false;
  std::vector<Section> sections_;
  std::optional<std::map<std::string, unsigned>> built_;  // the function lists, if any file left one
  std::vector<FunctionSymbol> functions_;
  std::map<std::uint64_t, SlotValue> slots_;
  std::map<std::uint64_t, std::string> stubs_;
  std::map<std::uint64_t, std::uint64_t> forwarding_;  // stub -> the image's own function
  std::set<std::string> imports_;
  std::vector<HandlerEntry> handlers_;
  std::string build_id_;
  std::vector<DataSymbol> objects_;
  // A half-open range: end is the first address past the code. Units with several ranges appear
  // several times.
  struct Unit {
    std::uint64_t begin, end;
    std::string name;
  };
  std::vector<Unit> units_;
};

}  // namespace

// The constructor does all the reading, so an ImageError for a bad file comes out of this call.
std::unique_ptr<Image> open_elf_image(const std::string& path) { return std::make_unique<ElfImage>(path); }

std::optional<std::string> elf_build_id(const ImageFile& file) {
  if (file.descriptor() < 0) return std::nullopt;
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(file.descriptor(), ELF_C_READ_MMAP, nullptr);
  std::optional<std::string> id;
  if (elf != nullptr && elf_kind(elf) == ELF_K_ELF) id = gnu_build_id(elf);
  if (elf != nullptr) elf_end(elf);
  return id;
}

}  // namespace ombrel::image
