// A PE image's debug information as an ELF file that elfutils reads: libdw
// reads ELF only, and mingw-w64 writes DWARF into a PE's `.debug_*`
// sections. The ELF holds those sections' bytes as they are (their offsets
// into each other are section-relative, their addresses the image's own),
// the image's sections as NOBITS at their addresses, one PT_LOAD over the
// image, and the COFF function symbols (undecorated, with their sizes) as
// `.symtab`: names and source lines by the image's addresses.
#pragma once

#include <cstdint>
#include <vector>

#include "pe_image.h"

namespace ombrel::image {

// The ELF's bytes. ImageError for a PE32+ image (not done: only i386).
std::vector<std::uint8_t> debug_elf(const PeImage& pe);

// The same in an anonymous memory file, positioned at its start, for
// dwfl_report_elf and elf_begin: the caller owns the descriptor. ImageError
// when the system gives no such file.
int debug_elf_descriptor(const PeImage& pe);

}  // namespace ombrel::image
