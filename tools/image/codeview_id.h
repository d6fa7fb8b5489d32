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

namespace ombrel::image {

// Lower-case hex of the 16-byte signature and the 4-byte age as the record
// holds them; "" for an image without a CodeView record; nothing when the
// file is not a PE image or its structures lie outside it. `read(at, size,
// out)` copies `size` bytes at file offset `at` into `out` and says whether
// the file holds them all: the headers, the section table, the debug
// directory and the record are all that is read, whatever the file's size.
template <typename Read>
std::optional<std::string> codeview_build_id_read(Read&& read) {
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
  const std::uint64_t coff = *pe;
  const auto sections = word(coff + 6, 2), optional_size = word(coff + 20, 2), magic = word(coff + 24, 2);
  if (!sections || !optional_size || !magic || (*magic != 0x10b && *magic != 0x20b)) return std::nullopt;
  const std::uint64_t optional = coff + 24;
  const std::uint64_t directories = optional + (*magic == 0x20b ? 112 : 96);
  const auto count = word(directories - 4, 4);
  if (!count || *count <= 6 || directories + 7 * 8 > optional + *optional_size) return "";
  const auto debug = word(directories + 6 * 8, 4), debug_size = word(directories + 6 * 8 + 4, 4);
  if (!debug || !debug_size || *debug == 0) return "";
  // A relative address to a file offset through the section headers.
  const auto file_offset = [&](std::uint32_t rva) -> std::optional<std::uint64_t> {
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
    if (*size < 24 || !read(*data, sizeof record, record) || !read(std::uint64_t{*data} + *size - 1, 1, &last) ||
        std::memcmp(record, "RSDS", 4) != 0) {
      return std::nullopt;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 4; i < 24; ++i) {
      id.push_back(kDigits[record[i] >> 4]);
      id.push_back(kDigits[record[i] & 0xf]);
    }
    return id;
  }
  return "";
}

// The same of an image's bytes in memory.
inline std::optional<std::string> codeview_build_id(std::span<const std::uint8_t> file) {
  return codeview_build_id_read([&](std::uint64_t at, std::size_t size, std::uint8_t* out) {
    if (at > file.size() || size > file.size() - at) return false;
    std::memcpy(out, file.data() + at, size);
    return true;
  });
}

}  // namespace ombrel::image
