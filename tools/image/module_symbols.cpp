/*
 * Answers which symbol and which source line lie at a link-time address of one ELF or PE file, by
 * way of libdwfl. open() turns the file into an ELF descriptor, reports it as the one module of a
 * Dwfl session and keeps both in Handles; the lookups then query that module. A default-built or
 * moved-from object has no Handles, and its lookups answer with nothing rather than fail.
 */
#include "module_symbols.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "image.h"
#include "image_file.h"
#include "pe_debug_elf.h"
#include "pe_image.h"

namespace ombrel::image {

// libdwfl places an ET_DYN file at bias 0, so file addresses are what it
// looks up.
struct ModuleSymbols::Handles {
  Dwfl* dwfl = nullptr;
  // Owned by `dwfl`, as `unit` is too: dwfl_end() frees them, so neither is released on its own.
  Dwfl_Module* module = nullptr;
  Dwarf_Die* unit = nullptr;  // read_next_line_table()'s place
  ~Handles() {
    if (dwfl) dwfl_end(dwfl);
  }
};

namespace {

const Dwfl_Callbacks kOffline = {
    .find_elf = dwfl_build_id_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

// A descriptor of the file's ELF form for libdwfl, which takes it over.
int elf_descriptor(const std::string& path) {
  const ImageFile file = ImageFile::open(path);
  switch (format_of(file)) {
    case ImageFormat::Elf: {
      // The duplicate stays open whatever becomes of `file`'s own descriptor when this function
      // returns.
      const int fd = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw ImageError("cannot open image '" + path + "': " + std::strerror(errno));
      return fd;
    }
    // DWARF at the image's own addresses, which is what a PE module's load
    // bias is taken from.
    case ImageFormat::Pe: return debug_elf_descriptor(*open_pe_image(path, PeContents::Symbols));
    case ImageFormat::Other: break;
  }
  throw ImageError("cannot read image '" + path + "': not an ELF or PE file");
}

}  // namespace

// Defaulted here and not in the header, since unique_ptr can destroy Handles only where the type
// is complete.
ModuleSymbols::ModuleSymbols() = default;
ModuleSymbols::ModuleSymbols(ModuleSymbols&&) noexcept = default;
ModuleSymbols& ModuleSymbols::operator=(ModuleSymbols&&) noexcept = default;
ModuleSymbols::~ModuleSymbols() = default;

ModuleSymbols ModuleSymbols::open(const std::string& path) {
  const int fd = elf_descriptor(path);
  ModuleSymbols symbols;
  symbols.handles_ = std::make_unique<Handles>();
  Handles& handles = *symbols.handles_;
  handles.dwfl = dwfl_begin(&kOffline);
  if (handles.dwfl) handles.module = dwfl_report_elf(handles.dwfl, path.c_str(), path.c_str(), fd, 0, false);
  if (handles.dwfl) dwfl_report_end(handles.dwfl, nullptr, nullptr);
  // Also reached when dwfl_begin() failed, since `module` is then still null. libdwfl owns the
  // descriptor only once dwfl_report_elf() has succeeded, so on this path it is closed here.
  if (handles.module == nullptr) {
    ::close(fd);
    throw ImageError("cannot read image '" + path + "': " + dwfl_errmsg(-1));
  }
  return symbols;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ModuleSymbols::extent() const {
  Dwarf_Addr low = 0, high = 0;
  if (!handles_ || !dwfl_module_info(handles_->module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr)) {
    return std::nullopt;
  }
  return std::pair<std::uint64_t, std::uint64_t>(low, high);
}

std::optional<ModuleSymbols::Name> ModuleSymbols::name(std::uint64_t address) const {
  if (!handles_) return std::nullopt;
  GElf_Sym symbol;
  GElf_Off offset = 0;
  const char* name = dwfl_module_addrinfo(handles_->module, address, &offset, &symbol, nullptr, nullptr, nullptr);
  if (name == nullptr) return std::nullopt;
  return Name{name, offset};
}

std::optional<ModuleSymbols::Line> ModuleSymbols::line(std::uint64_t address) const {
  if (!handles_) return std::nullopt;
  Dwfl_Line* line = dwfl_module_getsrc(handles_->module, address);
  if (line == nullptr) return std::nullopt;
  int number = 0;
  const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
  if (file == nullptr) return std::nullopt;
  return Line{file, static_cast<unsigned>(std::max(number, 0))};
}

void ModuleSymbols::read_symbol_table() const {
  if (handles_) dwfl_module_getsymtab(handles_->module);
}

bool ModuleSymbols::read_next_line_table() const {
  if (!handles_) return false;
  Dwarf_Addr bias = 0;
  // Passing the last unit gives the next one, and null gives the first. At the end `unit` is null
  // again, so a call after a false return starts over.
  handles_->unit = dwfl_module_nextcu(handles_->module, handles_->unit, &bias);
  if (handles_->unit == nullptr) return false;
  size_t lines = 0;
  // Called for its effect: libdw keeps the lines with the unit for later lookups. A unit without
  // lines still returns true, as more units may follow.
  dwfl_getsrclines(handles_->unit, &lines);
  return true;
}

}  // namespace ombrel::image
