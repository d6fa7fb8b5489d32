/*
 * Reads a PE32 i386 or PE32+ x86-64 image into sections, symbols, imports, exports, functions and
 * data objects, and answers lookups by address on them. read() drives the parsing in a fixed
 * order: headers, sections, symbols, directories, and last functions and data objects, which are
 * built out of the symbols. open_pe_image() also looks for a linker map beside the image;
 * attach_map() checks it against the image and builds the functions again with it. Checks that
 * fail end in an ImageError, whereas pe_build_id() works without a PeImage and returns nothing.
 */
#include "pe_image.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string_view>

#include "exception_tables.h"

namespace ombrel::image {
namespace {

// Does no bounds check of its own: callers pass a range they have already read. At most 8 bytes
// fit the result. The bytes 4c 01 read as 0x14c.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, unsigned size) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

constexpr std::uint16_t kMachineI386 = 0x14c;
constexpr std::uint16_t kMachineX8664 = 0x8664;
constexpr std::uint16_t kMagicPe32 = 0x10b;
constexpr std::uint16_t kMagicPe32Plus = 0x20b;
constexpr std::uint32_t kSectionCode = 0x00000020;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;
constexpr std::uint32_t kDebugTypeCodeView = 2;
constexpr std::uint32_t kResourceManifest = 24;
constexpr std::size_t kSymbolSize = 18;
constexpr std::size_t kSectionHeaderSize = 40;

// Data directory slots.
enum Directory { kExports = 0, kImports = 1, kResources = 2, kDebug = 6 };

// Bounds on counts an untrusted header gives, far above any real image's.
constexpr std::uint32_t kMaxEntries = 1u << 20;

// An i386 symbol without its C decoration: the leading underscore and a
// stdcall or fastcall argument size ("__Z11Thread_no_1Pv@4.cold" is
// "_Z11Thread_no_1Pv.cold"), so that names read and demangle as on ELF.
std::string undecorated(const std::string& symbol) {
  std::string name = symbol.starts_with('_') ? symbol.substr(1) : symbol;
  // The search starts at 1 so that a fastcall name's leading '@' is not taken for the size's:
  // "@f@8" becomes "@f", and "_Sleep@4" becomes "Sleep".
  const auto at = name.find('@', 1);
  if (at == std::string::npos) return name;
  std::size_t digits = at + 1;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  // Only an '@' with digits up to the end or a '.' is a size. "_f@4x" and "_f@x" lose just the
  // underscore.
  if (digits == at + 1 || (digits < name.size() && name[digits] != '.')) return name;
  return name.erase(at, digits - at);
}

// The CodeView (RSDS) record's signature and age, found through the section
// table and the debug directory: all that is read, whatever the file's
// size. "" for an image without a CodeView record; nothing when the file is
// not a PE image or its structures lie outside it.
std::optional<std::string> codeview_build_id(const ImageFile& file) {
  const auto read = [&](std::uint64_t at, std::size_t size, std::uint8_t* out) {
    const auto bytes = file.read(at, size);
    if (bytes) std::memcpy(out, bytes->data(), size);
    return bytes.has_value();
  };
  const auto word = [&](std::uint64_t at, unsigned size) -> std::optional<std::uint32_t> {
    std::uint8_t bytes[4] = {};
    if (!read(at, size, bytes)) return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
  };
  std::uint8_t mz[2] = {};
  if (!read(0, 2, mz) || mz[0] != 'M' || mz[1] != 'Z') return std::nullopt;
  const auto pe = word(0x3c, 4);
  if (!pe || word(*pe, 4) != 0x00004550u) return std::nullopt;
  // Unlike in read(), this is the offset of the signature itself, so the offsets below count its
  // four bytes: the section count at 6 here is at 2 there.
  const std::uint64_t coff = *pe;
  const auto sections = word(coff + 6, 2), optional_size = word(coff + 20, 2), magic = word(coff + 24, 2);
  if (!sections || !optional_size || !magic || (*magic != 0x10b && *magic != 0x20b)) return std::nullopt;
  const std::uint64_t optional = coff + 24;
  const std::uint64_t directories = optional + (*magic == 0x20b ? 112 : 96);
  const auto count = word(directories - 4, 4);
  // Slot 6 exists only with a count of at least 7 and when its 8 bytes end within the optional
  // header. An image without it is still a PE image and has no id, hence "" and not nothing.
  if (!count || *count <= 6 || directories + 7 * 8 > optional + *optional_size) return "";
  const auto debug = word(directories + 6 * 8, 4), debug_size = word(directories + 6 * 8 + 4, 4);
  if (!debug || !debug_size || *debug == 0) return "";
  // A relative address to a file offset through the section headers.
  const auto file_offset = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
    // The section headers follow the optional header, 40 bytes each. With a section at 0x5000
    // whose raw data starts at 0x3200, the relative address 0x5010 gives 0x3210. An address past
    // the raw data has no file offset.
    const std::uint64_t table = optional + *optional_size;
    for (std::uint32_t i = 0; i < *sections; ++i) {
      const auto start = word(table + 40 * i + 12, 4), raw_size = word(table + 40 * i + 16, 4),
                 raw = word(table + 40 * i + 20, 4);
      if (!start || !raw_size || !raw) return std::nullopt;
      if (rva >= *start && rva - *start < *raw_size) return std::uint64_t{*raw} + (rva - *start);
    }
    return std::nullopt;
  };
  const auto directory = file_offset(*debug);
  if (!directory) return std::nullopt;
  for (std::uint64_t at = 0; at + 28 <= *debug_size; at += 28) {
    const auto type = word(*directory + at + 12, 4), size = word(*directory + at + 16, 4),
               data = word(*directory + at + 24, 4);  // the record's file offset
    if (!type || !size || !data) return std::nullopt;
    if (*type != 2) continue;
    // The signature and age; the PDB path after them is not needed.
    std::uint8_t record[24] = {}, last = 0;
    // Reading the record's last byte shows that its claimed size ends within the file, without
    // reading the path between.
    if (*size < 24 || !read(*data, sizeof record, record) || !read(std::uint64_t{*data} + *size - 1, 1, &last) ||
        std::memcmp(record, "RSDS", 4) != 0) {
      return std::nullopt;
    }
    return ombrel::hex_bytes(std::span<const std::uint8_t>(record).subspan(4));
  }
  return "";
}

}  // namespace

std::optional<std::string> pe_build_id(const ImageFile& file) { return codeview_build_id(file); }

void PeImage::fail(const std::string& cause) const {
  throw ImageError("cannot read image '" + name_ + "': " + cause);
}

std::uint64_t PeImage::file_word(std::uint64_t at, unsigned size, const char* what) const {
  // A word of at most 8 bytes: a wider one would shift past the value.
  if (size > 8) fail(std::string(what) + " is read as a word of " + std::to_string(size) + " bytes");
  return little_endian(file_bytes(at, size, what), 0, size);
}

std::vector<std::uint8_t> PeImage::file_bytes(std::uint64_t at, std::uint64_t size, const std::string& what) const {
  auto bytes = file_.read(at, size);
  if (!bytes) fail(what + " lies past the end of the file");
  return std::move(*bytes);
}

// Finds the section whose loaded range holds `rva` and returns a view of its bytes. A range that
// reaches into the zero-filled tail fails, and so does one in a section that wanted() turned down,
// whose bytes are empty. The view points into sections_, so it holds only while that vector and
// its bytes are left alone.
std::span<const std::uint8_t> PeImage::at_rva(std::uint32_t rva, std::uint32_t size, const std::string& what) const {
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const std::uint32_t start = section_rvas_[i];
    const auto& bytes = sections_[i].bytes;
    if (rva < start || rva - start >= std::max<std::uint64_t>(sections_[i].size, bytes.size())) continue;
    const std::uint32_t offset = rva - start;
    // Written as a subtraction so that a huge `size` cannot overflow a sum. With 0x200 bytes,
    // offset 0x100 allows a size up to 0x100.
    if (offset > bytes.size() || size > bytes.size() - offset) break;
    return std::span<const std::uint8_t>(bytes).subspan(offset, size);
  }
  fail(what + " at " + hex(rva) + " lies outside the sections' file content");
}

std::uint64_t PeImage::rva_word(std::uint32_t rva, unsigned size, const std::string& what) const {
  const auto bytes = at_rva(rva, size, what);
  std::uint64_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// Asking at_rva() for one byte first proves that the address has file content, so the search below
// always finds a section. The string ends before its null, which has to lie in the same section's
// bytes; a null at once gives an empty string.
std::string PeImage::rva_string(std::uint32_t rva, const std::string& what) const {
  const auto first = at_rva(rva, 1, what);
  // The rest of the section, found through the one-byte span's section.
  const auto section = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) {
    return first.data() >= s.bytes.data() && first.data() < s.bytes.data() + s.bytes.size();
  });
  const auto& bytes = section->bytes;
  const auto begin = bytes.begin() + (first.data() - bytes.data());
  const auto end = std::find(begin, bytes.end(), 0);
  if (end == bytes.end()) fail(what + " at " + hex(rva) + " runs past its section");
  return std::string(begin, end);
}

std::unique_ptr<PeImage> PeImage::from_bytes(std::vector<std::uint8_t> file, const std::string& name,
                                             PeContents contents) {
  return from_file(ImageFile(std::move(file), name), name, contents);
}

std::unique_ptr<PeImage> PeImage::from_file(ImageFile file, const std::string& name, PeContents contents) {
  std::unique_ptr<PeImage> image(new PeImage(std::move(file), name, contents));
  image->read();
  return image;
}

std::unique_ptr<PeImage> open_pe_image(const std::string& path, PeContents contents) {
  auto image = PeImage::from_file(ImageFile::open(path), path, contents);
  // "dir/app.exe" looks for "dir/app.map". A dot before the last slash belongs to a directory, so
  // "dir.d/app" looks for "dir.d/app.map".
  const auto dot = path.find_last_of('.');
  const auto slash = path.find_last_of('/');
  const std::string map_path =
      (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path) + ".map";
  // An image without a map is fine and goes on without one. A map that is there but cannot be read
  // or does not match is an error.
  if (::access(map_path.c_str(), F_OK) == 0) {
    // A real link's map is a few MB; one far larger is not a map at all.
    constexpr std::uint64_t kMaxMapSize = 256u << 20;
    const ImageFile map = ImageFile::open(map_path, "map file");
    if (map.size() > kMaxMapSize) {
      throw ImageError("cannot read map file '" + map_path + "': " + std::to_string(map.size()) +
                       " bytes, far more than a linker map holds");
    }
    const auto bytes = map.read(0, map.size());
    if (!bytes) throw ImageError("cannot read map file '" + map_path + "': it was cut short while it was read");
    image->attach_map(LinkerMap::parse(std::string(bytes->begin(), bytes->end())), map_path);
  }
  return image;
}

// Checks the map against the image before taking it: pieces have to lie within the section they
// name, and functions known to both have to share an address. A throw from these checks leaves the
// image as it was.
void PeImage::attach_map(LinkerMap map, const std::string& name) {
  for (const auto& piece : map.contributions()) {
    for (const auto& section : sections_) {
      if (section.name != piece.output_section) continue;
      // The last test runs only for a start inside the section, so its subtraction cannot wrap. In
      // a section from 0x401000 to 0x402000, a piece at 0x401f00 has 0x100 bytes left, and a size
      // of 0x200 is refused.
      if (piece.address < section.address || piece.address - section.address >= section.size ||
          piece.size > section.address + section.size - piece.address) {
        throw ImageError("cannot read map file '" + name + "': " + piece.input_section + " of '" +
                         input_name(piece.input) + "' at " + hex(piece.address) + " lies outside the image's " +
                         section.name + ": the map is of another link (link again)");
      }
    }
  }
  // Symbols placed elsewhere than the symbol table says: the map of an
  // earlier link, or of another program.
  std::map<std::string, std::uint64_t> defined;
  for (const auto& symbol : symbols_) {
    // Names are compared in the decorated form both sides hold. When a name repeats, emplace()
    // keeps the first address.
    if (symbol.function() && symbol.address != 0) defined.emplace(symbol.name, symbol.address);
  }
  for (const auto& [symbol, address] : map.symbols()) {
    const auto found = defined.find(symbol);
    // A map symbol that the image's table lacks proves nothing and is passed over, so a stripped
    // image is checked by its sections alone.
    if (found != defined.end() && found->second != address) {
      throw ImageError("cannot read map file '" + name + "': it places " + symbol + " at " + hex(address) +
                       ", the image at " + hex(found->second) + ": the map is of another link (link again)");
    }
  }
  if (map.contributions().empty()) {
    throw ImageError("cannot read map file '" + name + "': it lists no input sections (not a GNU linker map)");
  }
  map_ = std::move(map);
  // Run again, since with a map begins_code() can add functions that the first run left out.
  read_functions();
}

// Without a map the answer is the default one. With a map, code that no input covers and code of
// the toolchain's inputs both count as having no compile unit; the rest is named by its object.
CodeOrigin PeImage::code_origin(std::uint64_t address) const {
  if (!map_) return {};
  const MapContribution* piece = map_->at(address);
  if (piece == nullptr || toolchain_input(piece->input)) return {CodeOrigin::Kind::NoCompileUnit, {}};
  return {CodeOrigin::Kind::CompileUnit, input_name(piece->input)};
}

// Sections come before symbols, which need their addresses and the string table, and before the
// directories, which are looked up by address in the section bytes. Functions and data objects
// come last, as they are built from symbols and sections.
void PeImage::read() {
  // 0x40 bytes are enough to reach the 4-byte offset of the PE signature at 0x3c.
  const auto dos = file_.read(0, 0x40);
  if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') fail("no MZ header");
  const auto pe = static_cast<std::size_t>(little_endian(*dos, 0x3c, 4));
  if (file_word(pe, 4, "the PE signature") != 0x00004550) fail("no PE signature at " + hex(pe));

  const std::size_t coff = pe + 4;
  headers_.machine = static_cast<std::uint16_t>(file_word(coff, 2, "the COFF header"));
  const auto section_count = static_cast<unsigned>(file_word(coff + 2, 2, "the COFF header"));
  headers_.time_stamp = static_cast<std::uint32_t>(file_word(coff + 4, 4, "the COFF header"));
  const auto symbols = static_cast<std::uint32_t>(file_word(coff + 8, 4, "the COFF header"));
  const auto symbol_count = static_cast<std::uint32_t>(file_word(coff + 12, 4, "the COFF header"));
  const auto optional_size = static_cast<std::size_t>(file_word(coff + 16, 2, "the COFF header"));
  headers_.characteristics = static_cast<std::uint16_t>(file_word(coff + 18, 2, "the COFF header"));

  const std::size_t optional = coff + 20;
  headers_.magic = static_cast<std::uint16_t>(file_word(optional, 2, "the optional header"));
  if (headers_.machine == kMachineI386 && headers_.magic == kMagicPe32) {
    architecture_ = Architecture::i386;
  } else if (headers_.machine == kMachineX8664 && headers_.magic == kMagicPe32Plus) {
    architecture_ = Architecture::x86_64;
  } else {
    fail("machine " + hex(headers_.machine) + " with optional header " + hex(headers_.magic) +
         " is neither PE32 i386 nor PE32+ x86-64");
  }
  const bool plus = headers_.magic == kMagicPe32Plus;
  const std::size_t directories = plus ? 112 : 96;
  // field() below does not check its offsets, so the header has to reach at least to the
  // directories: the farthest fixed read, the directory count, ends right there.
  if (optional_size < directories) fail("the optional header is " + std::to_string(optional_size) + " bytes");
  const auto header = file_.read(optional, optional_size);
  if (!header) fail("the optional header lies past the end of the file");
  const auto field = [&](std::size_t offset, unsigned size) { return little_endian(*header, offset, size); };
  headers_.entry_point = static_cast<std::uint32_t>(field(16, 4));
  headers_.image_base = plus ? field(24, 8) : field(28, 4);
  headers_.size_of_image = static_cast<std::uint32_t>(field(56, 4));
  headers_.subsystem = static_cast<std::uint16_t>(field(68, 2));
  headers_.dll_characteristics = static_cast<std::uint16_t>(field(70, 2));
  // The four stack and heap sizes grow with the pointer: heap_commit is at 84 in PE32 and at 96 in
  // PE32+.
  const unsigned word = plus ? 8 : 4;
  headers_.stack_reserve = field(72, word);
  headers_.stack_commit = field(72 + word, word);
  headers_.heap_reserve = field(72 + 2 * word, word);
  headers_.heap_commit = field(72 + 3 * word, word);
  const auto directory_count = static_cast<std::uint32_t>(field(directories - 4, 4));
  const auto directory = [&](unsigned index) -> std::pair<std::uint32_t, std::uint32_t> {
    // A slot past the count or past the end of the header reads as absent, and the callers below
    // skip an address of 0.
    if (index >= directory_count || directories + 8 * (index + 1) > optional_size) return {0, 0};
    return {static_cast<std::uint32_t>(field(directories + 8 * index, 4)),
            static_cast<std::uint32_t>(field(directories + 8 * index + 4, 4))};
  };

  read_sections(optional + optional_size, section_count, symbols, symbol_count);
  read_symbols(symbols, symbol_count);
  // With less asked for, wanted() leaves sections such as .idata without bytes, and reads of these
  // tables by relative address would fail.
  const bool everything = contents_ == PeContents::Everything;
  if (const auto [rva, size] = directory(kImports); everything && rva != 0) read_imports(rva, size);
  if (const auto [rva, size] = directory(kExports); everything && rva != 0) read_exports(rva, size);
  if (const auto [rva, size] = directory(kDebug); everything && rva != 0) read_debug_directory(rva, size);
  if (const auto [rva, size] = directory(kResources); everything && rva != 0) read_manifest(rva, size);
  // The call-frame and exception tables' own errors name the table; the
  // image's name goes before them.
  try {
    if (everything) handlers_ = read_handler_entries(*this, name_);
    read_functions();
  } catch (const ImageError& error) {
    // An error that already carries the prefix goes on unchanged, or it would stand there twice.
    if (std::string_view(error.what()).starts_with("cannot read image '")) throw;
    fail(error.what());
  }
  read_data_objects();
}

void PeImage::read_sections(std::size_t at, unsigned count, std::uint32_t symbols, std::uint32_t symbol_count) {
  const auto table = file_bytes(at, std::uint64_t{count} * kSectionHeaderSize, "a section header");
  // Names longer than 8 characters are "/N", an offset into the COFF string
  // table that follows the symbol table.
  if (symbols != 0) {
    // Symbol records are 18 bytes, and the count includes the auxiliary ones. A table at 0x800
    // with 10 records ends at 0x8b4, where the string table starts. Its first word is its size and
    // counts itself, hence the minimum of 4 here and the refusal of offsets below 4 later.
    const std::uint64_t strings = symbols + std::uint64_t{symbol_count} * kSymbolSize;
    if (strings > file_.size()) fail("the COFF symbol table runs past the end of the file");
    const auto size = file_word(strings, 4, "the COFF string table");
    if (size < 4) fail("the COFF string table is " + std::to_string(size) + " bytes");
    const auto bytes = file_.read(strings, size);
    if (!bytes) fail("the COFF string table runs past the end of the file");
    string_table_.assign(bytes->begin(), bytes->end());
  }
  // Each section's raw data has file space of its own: sections that claim
  // more than the whole file are made up, and are refused before any of
  // their bytes are read.
  std::uint64_t claimed = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t header = i * kSectionHeaderSize;
    // An 8-character name has no null in the file; the one std::string adds stops strlen() there.
    std::string name(reinterpret_cast<const char*>(&table[header]), 8);
    name.resize(std::strlen(name.c_str()));
    if (name.starts_with('/')) {
      char* end = nullptr;
      // "/4" is the first string. `end` has to have moved and to stand at the end of the name, so
      // "/" and "/12x" are refused.
      const unsigned long offset = std::strtoul(name.c_str() + 1, &end, 10);
      if (end == name.c_str() + 1 || *end != '\0' || offset < 4 || offset >= string_table_.size()) {
        fail("section " + std::to_string(i + 1) + " has the long name '" + name + "' outside the string table");
      }
      // The string's own closing null bounds a last name that lacks one in the file.
      name = string_table_.c_str() + offset;
    }
    const auto virtual_size = static_cast<std::uint32_t>(little_endian(table, header + 8, 4));
    const auto rva = static_cast<std::uint32_t>(little_endian(table, header + 12, 4));
    const auto raw_size = static_cast<std::uint32_t>(little_endian(table, header + 16, 4));
    const auto raw = static_cast<std::uint32_t>(little_endian(table, header + 20, 4));
    const auto flags = static_cast<std::uint32_t>(little_endian(table, header + 36, 4));

    Section section;
    section.name = name;
    section.address = headers_.image_base + rva;
    section.size = virtual_size != 0 ? virtual_size : raw_size;
    section.executable = (flags & (kSectionExecute | kSectionCode)) != 0;
    section.writable = (flags & kSectionWrite) != 0;
    // Past the raw data the loader fills with zeros; the file pads raw data
    // to its alignment, past the section's end.
    const std::uint64_t in_file = std::min<std::uint64_t>(raw_size, section.size);
    if (raw != 0 && in_file != 0) {
      if (raw > file_.size() || in_file > file_.size() - raw) {
        fail("section '" + name + "' runs past the end of the file");
      }
      // Counted for sections that are not loaded too, so this check does not depend on the
      // contents asked for.
      claimed += in_file;
      if (claimed > file_.size()) {
        fail("the sections up to '" + name + "' claim " + std::to_string(claimed) + " bytes of a file of " +
             std::to_string(file_.size()));
      }
      if (wanted(section)) section.bytes = file_bytes(raw, in_file, "section '" + name + "'");
    }
    // Each section takes the same index in both vectors, which at_rva() and read_symbols() rely
    // on; one without loaded bytes is still listed.
    sections_.push_back(std::move(section));
    section_rvas_.push_back(rva);
  }
}

bool PeImage::wanted(const Section& section) const {
  // Names: the symbols' sizes come from the call frames, lines from DWARF.
  return contents_ == PeContents::Everything || section.name == ".eh_frame" || section.name.starts_with(".debug_");
}

void PeImage::read_symbols(std::uint32_t at, std::uint32_t count) {
  if (at == 0) return;
  if (count > kMaxEntries) fail("the COFF symbol table claims " + std::to_string(count) + " symbols");
  const auto table = file_.read(at, std::uint64_t{count} * kSymbolSize);
  if (!table) fail("a COFF symbol lies past the end of the file");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t record = std::size_t{i} * kSymbolSize;
    CoffSymbol symbol;
    if (little_endian(*table, record, 4) == 0) {
      const auto offset = static_cast<std::size_t>(little_endian(*table, record + 4, 4));
      if (offset < 4 || offset >= string_table_.size()) {
        fail("COFF symbol " + std::to_string(i) + " names an offset outside the string table");
      }
      symbol.name = string_table_.c_str() + offset;
    } else {
      symbol.name.assign(reinterpret_cast<const char*>(&(*table)[record]), 8);
      symbol.name.resize(std::strlen(symbol.name.c_str()));
    }
    symbol.value = static_cast<std::uint32_t>(little_endian(*table, record + 8, 4));
    // Signed, as 0 and the negative numbers stand for undefined, absolute and debugging symbols,
    // which belong to no section and get no address below.
    symbol.section = static_cast<std::int16_t>(little_endian(*table, record + 12, 2));
    symbol.type = static_cast<std::uint16_t>(little_endian(*table, record + 14, 2));
    symbol.storage_class = (*table)[record + 16];
    const unsigned auxiliary = (*table)[record + 17];
    if (symbol.section > 0 && static_cast<std::size_t>(symbol.section) <= sections_.size()) {
      // Section numbers count from 1. Value 0x20 in section 1 at relative address 0x1000, with a
      // base of 0x400000, is at 0x401020.
      symbol.address = headers_.image_base + section_rvas_[symbol.section - 1] + symbol.value;
    }
    symbols_.push_back(std::move(symbol));
    // The count includes the auxiliary records that follow a symbol and have another layout. With
    // one of them after record 4, the next symbol is record 6.
    i += auxiliary;
  }
}

void PeImage::read_imports(std::uint32_t rva, std::uint32_t size) {
  constexpr std::uint32_t kDescriptor = 20;
  const unsigned pointer = pointer_size();
  // The top bit of an entry, 31 or 63, marks an import by ordinal.
  const std::uint64_t by_ordinal = std::uint64_t{1} << (8 * pointer - 1);
  for (std::uint32_t d = 0;; ++d) {
    // The directory's size may or may not count the all-zero entry that ends it.
    if (d >= kMaxEntries || std::uint64_t{d} * kDescriptor > size) {
      fail("the import directory has no terminating entry");
    }
    const std::uint32_t at = rva + d * kDescriptor;
    const auto lookup = static_cast<std::uint32_t>(rva_word(at, 4, "an import descriptor"));
    const auto name = static_cast<std::uint32_t>(rva_word(at + 12, 4, "an import descriptor"));
    const auto slots = static_cast<std::uint32_t>(rva_word(at + 16, 4, "an import descriptor"));
    if (name == 0 && slots == 0) break;
    const std::string dll = rva_string(name, "the name of import descriptor " + std::to_string(d));
    // Some images have no lookup table; the slots then hold the same entries in the file.
    const std::uint32_t table = lookup != 0 ? lookup : slots;
    for (std::uint32_t i = 0;; ++i) {
      if (i >= kMaxEntries) fail("the imports of '" + dll + "' have no end");
      const std::uint64_t entry = rva_word(table + i * pointer, pointer, "an import of '" + dll + "'");
      if (entry == 0) break;
      // The slot's address comes from the address table even when the entry was read from the
      // lookup table, since that is where calls go through and what slot() matches.
      PeImport import{dll, {}, std::nullopt, 0, headers_.image_base + slots + std::uint64_t{i} * pointer};
      if (entry & by_ordinal) {
        import.ordinal = static_cast<std::uint16_t>(entry);
      } else {
        // The entry is the relative address of a 2-byte hint with the name right behind it.
        const auto hint_name = static_cast<std::uint32_t>(entry);
        import.hint = static_cast<std::uint16_t>(rva_word(hint_name, 2, "an import name of '" + dll + "'"));
        import.name = rva_string(hint_name + 2, "an import name of '" + dll + "'");
      }
      imports_.push_back(std::move(import));
    }
  }
}

// Names and functions are separate tables joined by a third: name j belongs to the function whose
// index is the j-th ordinal. Names are placed first, then each function is listed with its name,
// which is empty for one exported by ordinal alone.
void PeImage::read_exports(std::uint32_t rva, std::uint32_t size) {
  const auto word = [&](std::uint32_t offset) {
    return static_cast<std::uint32_t>(rva_word(rva + offset, 4, "the export directory"));
  };
  export_dll_name_ = rva_string(word(12), "the export directory's DLL name");
  const std::uint32_t base = word(16);
  const std::uint32_t functions = word(20);
  const std::uint32_t names = word(24);
  const std::uint32_t addresses = word(28);
  const std::uint32_t name_table = word(32);
  const std::uint32_t ordinal_table = word(36);
  if (functions > kMaxEntries || names > kMaxEntries) fail("the export directory claims too many entries");

  std::vector<std::string> named(functions);
  for (std::uint32_t j = 0; j < names; ++j) {
    const auto name = static_cast<std::uint32_t>(rva_word(name_table + 4 * j, 4, "an export name"));
    const auto index = static_cast<std::uint32_t>(rva_word(ordinal_table + 2 * j, 2, "an export ordinal"));
    // Guards the write below. Where two names share a function, the later one stays.
    if (index >= functions) fail("export name " + std::to_string(j) + " names function " + std::to_string(index));
    named[index] = rva_string(name, "an export name");
  }
  for (std::uint32_t i = 0; i < functions; ++i) {
    const auto target = static_cast<std::uint32_t>(rva_word(addresses + 4 * i, 4, "an export address"));
    // A gap in the ordinals: it exports nothing but still takes up its number, so ordinals stay
    // base + i. With a base of 5, entry 2 is ordinal 7.
    if (target == 0) continue;
    PeExport entry{named[i], base + i, 0, {}};
    // An address inside the export directory is a forwarder's "DLL.name".
    if (target >= rva && target - rva < size) {
      entry.forwarder = rva_string(target, "an export forwarder");
    } else {
      entry.address = headers_.image_base + target;
    }
    exports_.push_back(std::move(entry));
  }
}

// Keeps the first CodeView record and stops; an image without one is no error. A tail shorter than
// an entry is ignored.
void PeImage::read_debug_directory(std::uint32_t rva, std::uint32_t size) {
  constexpr std::uint32_t kEntry = 28;
  for (std::uint32_t at = 0; at + kEntry <= size; at += kEntry) {
    const auto field = [&](std::uint32_t offset) {
      return static_cast<std::uint32_t>(rva_word(rva + at + offset, 4, "a debug directory entry"));
    };
    if (field(12) != kDebugTypeCodeView) continue;
    const std::uint32_t data_size = field(16);
    // The record's relative address, for at_rva(); codeview_build_id() has no loaded sections and
    // uses the file offset that follows it in the entry.
    const std::uint32_t data = field(20);
    if (data_size < 24) fail("the CodeView record is " + std::to_string(data_size) + " bytes");
    const auto record = at_rva(data, data_size, "the CodeView record");
    if (std::memcmp(record.data(), "RSDS", 4) != 0) fail("the CodeView record is not an RSDS record");
    CodeViewRecord codeview;
    std::memcpy(codeview.guid, record.data() + 4, 16);
    for (int i = 0; i < 4; ++i) codeview.age |= std::uint32_t{record[20 + i]} << (8 * i);
    const auto path = record.subspan(24);
    codeview.path.assign(path.begin(), std::find(path.begin(), path.end(), 0));
    codeview_ = std::move(codeview);
    return;
  }
}

void PeImage::read_manifest(std::uint32_t rva, std::uint32_t size) {
  // The resource tree: type, then name, then language; entry offsets are
  // relative to the tree's start, with the high bit marking a subdirectory.
  constexpr std::uint32_t kSubdirectory = 0x80000000;
  struct Entry {
    std::uint32_t id;
    std::uint32_t offset;
    bool named;
  };
  // Reads one directory: a 16-byte header whose last two words count the named and the numbered
  // entries, then 8 bytes for each. The high bit of the first word marks a name, and that of the
  // second is left in `offset` for subdirectory() to test.
  const auto entries = [&](std::uint32_t offset) {
    if (offset >= size) fail("a resource directory lies outside the resource tree");
    const auto named = static_cast<std::uint32_t>(rva_word(rva + offset + 12, 2, "a resource directory"));
    const auto ids = static_cast<std::uint32_t>(rva_word(rva + offset + 14, 2, "a resource directory"));
    std::vector<Entry> result;
    for (std::uint32_t i = 0; i < named + ids; ++i) {
      const std::uint32_t at = rva + offset + 16 + 8 * i;
      const auto id = static_cast<std::uint32_t>(rva_word(at, 4, "a resource entry"));
      const auto target = static_cast<std::uint32_t>(rva_word(at + 4, 4, "a resource entry"));
      result.push_back({id & ~kSubdirectory, target, (id & kSubdirectory) != 0});
    }
    return result;
  };
  const auto subdirectory = [&](const Entry& entry) {
    if ((entry.offset & kSubdirectory) == 0) fail("a resource type or name entry is not a directory");
    return entry.offset & ~kSubdirectory;
  };

  for (const Entry& type : entries(0)) {
    if (type.named || type.id != kResourceManifest) continue;
    auto names = entries(subdirectory(type));
    // The loader reads the manifest of the lowest number.
    std::erase_if(names, [](const Entry& e) { return e.named; });
    if (names.empty()) return;
    const Entry first = *std::min_element(names.begin(), names.end(),
                                          [](const Entry& a, const Entry& b) { return a.id < b.id; });
    const auto languages = entries(subdirectory(first));
    if (languages.empty()) return;
    const std::uint32_t data_entry = languages.front().offset;
    if ((data_entry & kSubdirectory) != 0 || data_entry >= size) fail("the manifest's data entry is malformed");
    // The data entry's own place is relative to the tree, but the address it holds is relative to
    // the image, so no `rva` is added to `data`.
    const auto data = static_cast<std::uint32_t>(rva_word(rva + data_entry, 4, "the manifest's data entry"));
    const auto length = static_cast<std::uint32_t>(rva_word(rva + data_entry + 4, 4, "the manifest's data entry"));
    const auto text = at_rva(data, length, "the manifest");
    manifest_.emplace(text.begin(), text.end());
    return;
  }
}

void PeImage::read_functions() {
  // COFF symbols carry no sizes: a function's range is its call-frame entry's
  // where it has one, else up to the next function symbol of its section.
  std::map<std::uint64_t, std::uint64_t> frame_ends;
  for (const auto& section : sections_) {
    if (section.name != ".eh_frame") continue;
    for (const auto& fde : parse_eh_frame(section.bytes, section.address, pointer_size())) {
      frame_ends[fde.begin] = std::max(frame_ends[fde.begin], fde.end);
    }
  }
  // Hand-written assembly (libgcc's stack probe) leaves the type out: an
  // external symbol of no type counts when the map shows it beginning an
  // input's code.
  const auto begins_code = [&](const CoffSymbol& symbol) {
    if (!map_ || symbol.type != 0 || symbol.storage_class != 2 || symbol.section <= 0 ||
        !sections_[symbol.section - 1].executable) {
      return false;
    }
    const MapContribution* piece = map_->at(symbol.address);
    return piece != nullptr && piece->address == symbol.address && piece->input_section.starts_with(".text");
  };
  // attach_map() runs this a second time, so the list has to start afresh.
  functions_.clear();
  std::set<std::pair<std::uint64_t, std::string>> seen;
  for (const auto& symbol : symbols_) {
    // read_symbols() gives an address only for a section number that exists, so this test is also
    // what lets the code below index sections_. Storage classes 2 and 3 are external and static
    // symbols.
    if (symbol.address == 0 || (symbol.storage_class != 2 && symbol.storage_class != 3)) continue;
    if (!symbol.function() && !begins_code(symbol)) continue;
    // A symbol listed twice counts once, but two names at one address both stay.
    if (!seen.emplace(symbol.address, symbol.name).second) continue;
    FunctionSymbol function;
    function.name = architecture_ == Architecture::i386 ? undecorated(symbol.name) : symbol.name;
    function.address = symbol.address;
    function.global = symbol.storage_class == 2;
    function.section = sections_[symbol.section - 1].name;
    functions_.push_back(std::move(function));
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.address < b.address; });
  for (std::size_t i = 0; i < functions_.size(); ++i) {
    FunctionSymbol& function = functions_[i];
    if (const auto end = frame_ends.find(function.address); end != frame_ends.end()) {
      function.size = end->second - function.address;
      continue;
    }
    // A symbol of a section that holds no such address: the section table
    // or the symbol is damaged.
    const Section* section = section_at(function.address);
    if (section == nullptr || section->name != function.section) {
      fail("function " + function.name + " at " + hex(function.address) + " lies outside its section '" +
           function.section + "'");
    }
    std::uint64_t end = section->address + section->size;
    // `>` passes over other names for the same address, which would make the size 0. In a .text
    // from 0x401000 to 0x401100 with functions at 0x401000, twice, and 0x401040, the sizes are
    // 0x40, 0x40 and 0xc0.
    for (std::size_t j = i + 1; j < functions_.size(); ++j) {
      if (functions_[j].address > function.address) {
        end = std::min(end, functions_[j].address);
        break;
      }
    }
    function.size = end - function.address;
  }
}

void PeImage::read_data_objects() {
  for (const auto& symbol : symbols_) {
    // Names with a leading dot are the sections' own symbols, such as ".data", not objects.
    if (symbol.function() || symbol.address == 0 || symbol.name.starts_with('.') ||
        (symbol.storage_class != 2 && symbol.storage_class != 3)) {
      continue;
    }
    // Code without a function type would otherwise pass for data.
    if (sections_[symbol.section - 1].executable) continue;
    objects_.push_back(DataSymbol{symbol.name, symbol.address, 0});
  }
  std::sort(objects_.begin(), objects_.end(),
            [](const DataSymbol& a, const DataSymbol& b) { return a.address < b.address; });
  // An object runs to the next one or to its section's end, padding included. Of two at one
  // address the first gets size 0, and data_object_at() returns the last. One outside the sections
  // gets size 0 too.
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    const Section* section = section_at(objects_[i].address);
    std::uint64_t end = section != nullptr ? section->address + section->size : objects_[i].address;
    if (i + 1 < objects_.size() && objects_[i + 1].address >= objects_[i].address) {
      end = std::min(end, objects_[i + 1].address);
    }
    objects_[i].size = end - objects_[i].address;
  }
}

std::optional<DataSymbol> PeImage::data_object_at(std::uint64_t address) const {
  // Finds the first object past the address; the one before it is the only candidate, as the list
  // is sorted. An address below the first object has none.
  auto it = std::upper_bound(objects_.begin(), objects_.end(), address,
                             [](std::uint64_t a, const DataSymbol& o) { return a < o.address; });
  if (it == objects_.begin()) return std::nullopt;
  --it;
  if (address - it->address < it->size) return *it;
  return std::nullopt;
}

std::string PeImage::format_name() const {
  return architecture_ == Architecture::i386 ? (headers_.dll() ? "PE32 i386 DLL" : "PE32 i386")
                                             : (headers_.dll() ? "PE32+ x86-64 DLL" : "PE32+ x86-64");
}

std::optional<SlotValue> PeImage::slot(std::uint64_t address) const {
  // Imports come first: in the file their slots hold lookup entries, not addresses, until the
  // loader fills them. An import by ordinal 12 is given as "#12".
  for (const auto& import : imports_) {
    if (import.slot == address) {
      return SlotValue{SlotValue::Kind::ImportedFunction,
                       import.name.empty() ? "#" + std::to_string(import.ordinal.value_or(0)) : import.name, 0};
    }
  }
  // Read as the file holds it: the value at the image's preferred base, where
  // Wine loads it and against which every address here is given.
  const auto word = bytes_at(address, pointer_size());
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < word.size(); ++i) value |= std::uint64_t{word[i]} << (8 * i);
  return SlotValue{SlotValue::Kind::Address, {}, value};
}

std::optional<std::string> PeImage::import_stub(std::uint64_t address) const {
  // The linker's stub for a call without dllimport: `jmp *slot` (ff 25 and
  // the slot's absolute address on i386, its pc-relative one on x86-64).
  const auto code = bytes_at(address, 6);
  if (code.size() != 6 || code[0] != 0xff || code[1] != 0x25) return std::nullopt;
  std::uint64_t operand = 0;
  for (int i = 0; i < 4; ++i) operand |= std::uint64_t{code[2 + i]} << (8 * i);
  if (architecture_ == Architecture::x86_64) {
    // The displacement is signed and counts from the end of the 6-byte jump: at 0x140001000,
    // 0x2ffa leads to the slot at 0x140004000.
    operand = address + 6 + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(operand)));
  }
  const auto value = slot(operand);
  if (value && value->kind == SlotValue::Kind::ImportedFunction) {
    for (const auto& import : imports_) {
      if (import.slot == operand) return value->import;
    }
  }
  return std::nullopt;
}

std::vector<std::string> PeImage::imported_names() const {
  std::vector<std::string> names;
  for (const auto& import : imports_) {
    if (!import.name.empty()) names.push_back(import.name);
  }
  return names;
}

std::vector<std::string> PeImage::imports_from(const std::string& dll) const {
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::vector<std::string> names;
  for (const auto& import : imports_) {
    // Windows compares DLL names without case, so "KERNEL32.dll" and "kernel32.DLL" are one
    // library. Imports by ordinal have no name to give.
    if (lower(import.dll) == lower(dll) && !import.name.empty()) names.push_back(import.name);
  }
  return names;
}

// Reads the file again rather than use codeview_, which is filled only when everything is read. A
// damaged record gives "" like a missing one.
std::string PeImage::build_id() const { return codeview_build_id(file_).value_or(""); }

// Returns why a function is not the program's own, or nothing when it counts as the program's.
std::optional<std::string> PeImage::startup_code(const FunctionSymbol& function) const {
  // Without the linker's map only what lies outside .text is known to be the
  // toolchain's.
  if (!map_) {
    if (function.section != ".text") return "toolchain code in " + function.section;
    return std::nullopt;
  }
  const MapContribution* piece = map_->at(function.address);
  if (piece == nullptr) return "linker-made code: the map names no input for it";
  if (toolchain_input(piece->input)) return "toolchain code from " + input_name(piece->input);
  return std::nullopt;
}

}  // namespace ombrel::image
