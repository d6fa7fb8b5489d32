// The ELF implementation of Image (i386 and x86-64, executables and PIE).
#pragma once

#include <memory>
#include <string>

#include "image.h"

namespace ombrel::image {

std::unique_ptr<Image> open_elf_image(const std::string& path);

}  // namespace ombrel::image
