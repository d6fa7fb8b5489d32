#include "image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "checked_arithmetic.h"
#include "elf_image.h"
#include "pe_image.h"

namespace ombrel::image {

const Section* Image::section_at(std::uint64_t address) const {
  for (const auto& section : sections()) {
    if (section.address != 0 && address >= section.address && address - section.address < section.size) {
      return &section;
    }
  }
  return nullptr;
}

std::span<const std::uint8_t> Image::bytes_at(std::uint64_t address, std::uint64_t size) const {
  const Section* section = section_at(address);
  if (section == nullptr) return {};
  const std::uint64_t offset = address - section->address;
  if (!ombrel::checked::fits(offset, size, section->bytes.size())) return {};
  return std::span<const std::uint8_t>(section->bytes).subspan(offset, size);
}

std::unique_ptr<Image> open_image(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ImageError("cannot open image '" + path + "': " + std::strerror(errno));
  char magic[4] = {};
  file.read(magic, sizeof magic);
  if (file.gcount() == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) return open_elf_image(path);
  if (file.gcount() >= 2 && magic[0] == 'M' && magic[1] == 'Z') return open_pe_image(path);
  throw ImageError("cannot read image '" + path + "': not an ELF or PE executable");
}

}  // namespace ombrel::image
