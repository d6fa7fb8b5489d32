// The ELF implementation of Image (i386 and x86-64, executables and PIE).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "image.h"

namespace ombrel::image {

std::unique_ptr<Image> open_elf_image(const std::string& path);

class ImageFile;
// The GNU build id note of an ELF file, "" when it has none; nothing when
// it is not an ELF file or is held in memory.
std::optional<std::string> elf_build_id(const ImageFile& file);

}  // namespace ombrel::image
