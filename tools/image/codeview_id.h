// The build id of a PE image without reading the rest of it: the CodeView
// (RSDS) record's signature and age, found through the section table and the
// debug directory. Header-only and dependency-free, for the trace tools'
// module search, which matches a trace's modules by id alone; PeImage reads
// the same record with everything else (its build_id() spells it the same).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace image {

// Lower-case hex of the 16-byte signature and the 4-byte age as the record
// holds them; "" for an image without a CodeView record; nothing when the
// bytes are not a PE image or its structures lie outside them.
inline std::optional<std::string> codeview_build_id(std::span<const std::uint8_t> file) {
  const auto word = [&](std::size_t at, unsigned size) -> std::optional<std::uint32_t> {
    if (at > file.size() || size > file.size() - at) return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{file[at + i]} << (8 * i);
    return value;
  };
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
  const auto pe = word(0x3c, 4);
  if (!pe || word(*pe, 4) != 0x00004550u) return std::nullopt;
  const auto sections = word(*pe + 6, 2), optional_size = word(*pe + 20, 2), magic = word(*pe + 24, 2);
  if (!sections || !optional_size || !magic || (*magic != 0x10b && *magic != 0x20b)) return std::nullopt;
  const std::size_t optional = *pe + 24;
  const std::size_t directories = optional + (*magic == 0x20b ? 112 : 96);
  const auto count = word(directories - 4, 4);
  if (!count || *count <= 6 || directories + 7 * 8 > optional + *optional_size) return "";
  const auto debug = word(directories + 6 * 8, 4), debug_size = word(directories + 6 * 8 + 4, 4);
  if (!debug || !debug_size || *debug == 0) return "";
  // A relative address to a file offset through the section headers.
  const auto file_offset = [&](std::uint32_t rva) -> std::optional<std::size_t> {
    const std::size_t table = optional + *optional_size;
    for (std::uint32_t i = 0; i < *sections; ++i) {
      const auto start = word(table + 40 * i + 12, 4), raw_size = word(table + 40 * i + 16, 4),
                 raw = word(table + 40 * i + 20, 4);
      if (!start || !raw_size || !raw) return std::nullopt;
      if (rva >= *start && rva - *start < *raw_size) return std::size_t{*raw} + (rva - *start);
    }
    return std::nullopt;
  };
  const auto directory = file_offset(*debug);
  if (!directory) return std::nullopt;
  for (std::uint32_t at = 0; at + 28 <= *debug_size; at += 28) {
    const auto type = word(*directory + at + 12, 4), size = word(*directory + at + 16, 4),
               data = word(*directory + at + 24, 4);  // the record's file offset
    if (!type || !size || !data) return std::nullopt;
    if (*type != 2) continue;
    if (*size < 24 || *data > file.size() || *size > file.size() - *data ||
        std::memcmp(file.data() + *data, "RSDS", 4) != 0) {
      return std::nullopt;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 4; i < 24; ++i) {
      id.push_back(kDigits[file[*data + i] >> 4]);
      id.push_back(kDigits[file[*data + i] & 0xf]);
    }
    return id;
  }
  return "";
}

}  // namespace image
