#include "image.h"

#include "checked_arithmetic.h"
#include "elf_image.h"
#include "image_file.h"
#include "pe_image.h"

namespace ombrel::image {

const Section* Image::section_at(std::uint64_t address) const {
  for (const auto& section : sections()) {
    // Subtracting the start, instead of adding the size to it, cannot overflow near the top of the
    // address space.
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
  // The limit is the bytes held, not section->size, so zero-filled data without file content
  // yields an empty span.
  if (!ombrel::checked::fits(offset, size, section->bytes.size())) return {};
  return std::span<const std::uint8_t>(section->bytes).subspan(offset, size);
}

std::unique_ptr<Image> open_image(const std::string& path) {
  switch (format_of(ImageFile::open(path))) {
    case ImageFormat::Elf: return open_elf_image(path);
    case ImageFormat::Pe: return open_pe_image(path);
    case ImageFormat::Other: break;
  }
  throw ImageError("cannot read image '" + path + "': not an ELF or PE executable");
}

std::optional<std::string> read_build_id(const std::string& path) {
  try {
    const ImageFile file = ImageFile::open(path);
    switch (format_of(file)) {
      case ImageFormat::Elf: return elf_build_id(file);
      case ImageFormat::Pe: return pe_build_id(file);
      case ImageFormat::Other: break;
    }
  } catch (const ImageError&) {
  }
  return std::nullopt;
}

}  // namespace ombrel::image
