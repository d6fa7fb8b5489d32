// The PE implementation of Image: PE32 (i386) and PE32+ (x86-64) executables
// and DLLs as the mingw-w64 toolchain links them. Beyond the Image questions
// it answers what a Windows image declares of itself: its headers, the COFF
// symbol table, imports per DLL, exports, the CodeView record of the debug
// directory and the application manifest. Every read of the untrusted file
// is bounds-checked; a malformed structure is an ImageError naming it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "image_file.h"
#include "linker_map.h"

namespace ombrel::image {

// What of an image to read: everything the verifier checks, or only what
// names addresses (the headers, the sections' extents, the COFF symbols, and
// the bytes of the call-frame and debug sections), so that naming a module's
// addresses never reads its code or data.
enum class PeContents { Everything, Symbols };

struct PeHeaders {
  std::uint16_t machine = 0;          // 0x14c i386, 0x8664 x86-64
  std::uint16_t characteristics = 0;  // of the COFF header
  std::uint16_t magic = 0;            // 0x10b PE32, 0x20b PE32+
  std::uint64_t image_base = 0;
  std::uint32_t entry_point = 0;  // relative to the image base
  std::uint32_t size_of_image = 0;
  std::uint16_t subsystem = 0;  // 2 GUI, 3 console
  std::uint16_t dll_characteristics = 0;
  std::uint64_t stack_reserve = 0;
  std::uint64_t stack_commit = 0;
  std::uint64_t heap_reserve = 0;
  std::uint64_t heap_commit = 0;
  std::uint32_t time_stamp = 0;

  static constexpr std::uint16_t kDll = 0x2000;                // characteristics
  static constexpr std::uint16_t kDynamicBase = 0x0040;        // dll_characteristics
  static constexpr std::uint16_t kNxCompatible = 0x0100;
  static constexpr std::uint16_t kHighEntropyVa = 0x0020;
  static constexpr std::uint16_t kConsoleSubsystem = 3;
  bool dll() const { return (characteristics & kDll) != 0; }
  bool dynamic_base() const { return (dll_characteristics & kDynamicBase) != 0; }
  bool nx_compatible() const { return (dll_characteristics & kNxCompatible) != 0; }
};

// One entry of the COFF symbol table (auxiliary records skipped).
struct CoffSymbol {  // name as the table spells it, decorated
  std::string name;
  std::uint32_t value = 0;      // offset in its section for a defined symbol
  std::int16_t section = 0;     // 1-based; 0 undefined, -1 absolute, -2 debugging
  std::uint16_t type = 0;       // 0x20: a function
  std::uint8_t storage_class = 0;  // 2 external, 3 static, 103 file
  std::uint64_t address = 0;    // run-time address when defined in a section

  bool function() const { return (type & 0x30) == 0x20; }
};

// One function a DLL provides to the image, and the slot the loader fills.
struct PeImport {
  std::string dll;   // as the import table spells it, e.g. "KERNEL32.dll"
  std::string name;  // empty when imported by ordinal only
  std::optional<std::uint16_t> ordinal;
  std::uint16_t hint = 0;
  std::uint64_t slot = 0;  // address of its import-address-table word
};

struct PeExport {
  std::string name;  // empty for an export by ordinal only
  std::uint32_t ordinal = 0;
  std::uint64_t address = 0;  // 0 for a forwarder
  std::string forwarder;      // "DLL.name" when the export forwards
};

// The debug directory's CodeView (RSDS) record: what ties a PDB or a trace
// to this very build.
struct CodeViewRecord {
  std::uint8_t guid[16] = {};
  std::uint32_t age = 0;
  std::string path;
};

class PeImage final : public Image {
 public:
  // `name` is what messages call the image (its path).
  static std::unique_ptr<PeImage> from_bytes(std::vector<std::uint8_t> file, const std::string& name,
                                             PeContents contents = PeContents::Everything);
  static std::unique_ptr<PeImage> from_file(ImageFile file, const std::string& name,
                                            PeContents contents = PeContents::Everything);

  Architecture architecture() const override { return architecture_; }
  std::string format_name() const override;
  const std::vector<Section>& sections() const override { return sections_; }
  const std::vector<FunctionSymbol>& function_symbols() const override { return functions_; }
  std::optional<SlotValue> slot(std::uint64_t address) const override;
  std::optional<std::string> import_stub(std::uint64_t address) const override;
  std::vector<std::string> imported_names() const override;
  std::vector<HandlerEntry> handler_entries() const override { return handlers_; }
  // The CodeView signature and age as the file holds them (20 bytes), in
  // hex, read as pe_build_id() reads them.
  std::string build_id() const override;
  std::optional<std::string> startup_code(const FunctionSymbol& function) const override;
  // From the linker's map, when one is attached: the program's objects are
  // its compile units, the toolchain's start files and archive members are
  // not. Without a map nothing is known.
  CodeOrigin code_origin(std::uint64_t address) const override;
  // Data symbols of the COFF table, each reaching to the next one of its section.
  std::optional<DataSymbol> data_object_at(std::uint64_t address) const override;

  // Where each function came from, as the link's map file says. A map whose
  // sections do not lie where the image's do belongs to another link: an
  // ImageError naming `name`.
  void attach_map(LinkerMap map, const std::string& name);
  const std::optional<LinkerMap>& map() const { return map_; }

  const PeHeaders& headers() const { return headers_; }
  const std::vector<CoffSymbol>& coff_symbols() const { return symbols_; }
  const std::vector<PeImport>& imports() const { return imports_; }
  // The names imported from `dll`, compared without regard to case.
  std::vector<std::string> imports_from(const std::string& dll) const;
  const std::vector<PeExport>& exports() const { return exports_; }
  const std::string& export_dll_name() const { return export_dll_name_; }
  const std::optional<CodeViewRecord>& codeview() const { return codeview_; }
  // The application manifest (resource type 24, the lowest name), if any.
  const std::optional<std::string>& manifest() const { return manifest_; }

 private:
  PeImage(ImageFile file, std::string name, PeContents contents)
      : file_(std::move(file)), name_(std::move(name)), contents_(contents) {}
  [[noreturn]] void fail(const std::string& cause) const;
  void read();
  void read_sections(std::size_t at, unsigned count, std::uint32_t symbols, std::uint32_t symbol_count);
  void read_symbols(std::uint32_t at, std::uint32_t count);
  void read_imports(std::uint32_t rva, std::uint32_t size);
  void read_exports(std::uint32_t rva, std::uint32_t size);
  void read_debug_directory(std::uint32_t rva, std::uint32_t size);
  void read_manifest(std::uint32_t rva, std::uint32_t size);
  void read_functions();
  void read_data_objects();

  // Reads of the file and of the image by relative address, bounds-checked.
  std::uint64_t file_word(std::uint64_t at, unsigned size, const char* what) const;
  std::vector<std::uint8_t> file_bytes(std::uint64_t at, std::uint64_t size, const std::string& what) const;
  bool wanted(const Section& section) const;
  std::span<const std::uint8_t> at_rva(std::uint32_t rva, std::uint32_t size, const std::string& what) const;
  std::uint64_t rva_word(std::uint32_t rva, unsigned size, const std::string& what) const;
  std::string rva_string(std::uint32_t rva, const std::string& what) const;

  ImageFile file_;
  std::string name_;
  PeContents contents_;
  Architecture architecture_ = Architecture::i386;
  PeHeaders headers_;
  std::vector<Section> sections_;
  std::vector<std::uint32_t> section_rvas_;
  std::string string_table_;
  std::vector<CoffSymbol> symbols_;
  std::vector<FunctionSymbol> functions_;
  std::vector<DataSymbol> objects_;  // by address
  std::vector<PeImport> imports_;
  std::vector<PeExport> exports_;
  std::string export_dll_name_;
  std::optional<CodeViewRecord> codeview_;
  std::optional<std::string> manifest_;
  std::vector<HandlerEntry> handlers_;
  std::optional<LinkerMap> map_;
};

// The build id of a PE file (PeImage::build_id()) without reading the rest
// of it; see read_build_id().
std::optional<std::string> pe_build_id(const ImageFile& file);

// Reads the image and, when there is one, the linker's map beside it (the
// image's path with its extension replaced by .map).
std::unique_ptr<PeImage> open_pe_image(const std::string& path, PeContents contents = PeContents::Everything);

}  // namespace ombrel::image
