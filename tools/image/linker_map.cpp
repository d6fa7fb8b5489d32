#include "linker_map.h"

#include <algorithm>
#include <charconv>

namespace ombrel::image {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    result.push_back(line.substr(at, end - at));
    at = end;
  }
  return result;
}

// Takes the whole field or nothing: "0x" alone, a stray character as in "0x10g" and a value above
// 64 bits all give nullopt. parse relies on that to pass over lines that only look like a
// contribution.
std::optional<std::uint64_t> hex_number(std::string_view text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The rest of a line after its first `skip` fields: an input's path may
// hold spaces.
std::string_view after_fields(std::string_view line, std::size_t skip) {
  std::size_t at = 0;
  for (std::size_t f = 0; f <= skip; ++f) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // With skip 3, " .text 0x401000 0x20 my dir/a.o" steps over three fields and stops at "my", so
    // the result is "my dir/a.o" with its space kept.
    if (f == skip) break;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  }
  std::string_view rest = line.substr(std::min(at, line.size()));
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
  return rest;
}

}  // namespace

LinkerMap LinkerMap::parse(std::string_view text) {
  LinkerMap map;
  std::string output;   // the output section being listed
  std::string pending;  // an input section whose name filled its line
  bool listing = false;  // past "Linker script and memory map"
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!listing) {
      listing = line.starts_with("Linker script and memory map");
      continue;
    }
    const auto parts = fields(line);
    if (parts.empty()) continue;
    // An output section starts in the first column: ".text  0x401000  0x1a3c4".
    if (line[0] != ' ' && line[0] != '\t') {
      // A first-column word without a leading dot clears `output`, and what is listed under it is
      // dropped until the next output section.
      output = parts[0].starts_with('.') ? std::string(parts[0]) : std::string();
      pending.clear();
      continue;
    }
    // An input section: one space, its name, then address, size and file, or
    // only its name when that is long, the rest on the next line.
    const bool named = line[0] == ' ' && line.size() > 1 && line[1] != ' ' && parts[0] != "*fill*" &&
                       !parts[0].starts_with('*');
    std::string input_section;
    std::size_t first = 0;
    if (named) {
      if (parts.size() == 1) {
        // The name waits here for the next line, which then has the address as its first field.
        pending = std::string(parts[0]);
        continue;
      }
      input_section = std::string(parts[0]);
      // `first` is the index of the address field: 1 when the name stands on the same line, 0 on a
      // continuation line.
      first = 1;
    } else if (!pending.empty()) {
      input_section = pending;
    } else {
      // A symbol's line: "                0x004015f0                _wmain".
      if (parts.size() == 2 && !output.empty() && parts[1].find('=') == std::string_view::npos) {
        if (const auto address = hex_number(parts[0])) map.symbols_.emplace_back(std::string(parts[1]), *address);
      }
      continue;  // a fill, an assignment
    }
    pending.clear();
    if (parts.size() < first + 3 || output.empty()) continue;
    const auto address = hex_number(parts[first]);
    const auto size = hex_number(parts[first + 1]);
    if (!address || !size || *size == 0) continue;
    map.contributions_.push_back(
        {output, input_section, *address, *size, std::string(after_fields(line, first + 2))});
  }
  // LinkerMap::at searches by address and needs this order; pieces with equal addresses keep the
  // order of the map.
  std::stable_sort(map.contributions_.begin(), map.contributions_.end(),
                   [](const auto& a, const auto& b) { return a.address < b.address; });
  return map;
}

const MapContribution* LinkerMap::at(std::uint64_t address) const {
  auto it = std::upper_bound(contributions_.begin(), contributions_.end(), address,
                             [](std::uint64_t a, const MapContribution& c) { return a < c.address; });
  if (it == contributions_.begin()) return nullptr;
  --it;
  // The step back leaves a piece that begins at or before `address`, so the subtraction cannot
  // wrap. A piece of 0x20 bytes at 0x401000 covers 0x40101f but not 0x401020.
  return address - it->address < it->size ? &*it : nullptr;
}

namespace {

std::string_view file_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool toolchain_input(std::string_view input) {
  if (input.ends_with(')') && input.find('(') != std::string_view::npos) return true;
  const std::string_view name = file_name(input);
  return name.ends_with(".o") && (name.starts_with("crt") || name.starts_with("dllcrt"));
}

std::string input_name(std::string_view input) {
  const auto open = input.find('(');
  if (input.ends_with(')') && open != std::string_view::npos) {
    // Only the part before the parenthesis is cut to a file name; the member is kept as it is
    // spelled.
    return std::string(file_name(input.substr(0, open))) + std::string(input.substr(open));
  }
  return std::string(file_name(input));
}

}  // namespace ombrel::image
