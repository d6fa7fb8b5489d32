// Text taken from a file (a path, a symbol or thread name, a build id) made
// safe to print: a crafted trace or image must not move the cursor, clear the
// screen or forge a line of the tool's own output. Every command prints such
// text through this one function.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel {

// Printable ASCII and well-formed UTF-8 stay as they are; a backslash becomes
// "\\"; every other byte (C0 and C1 controls, DEL, a byte of a malformed or
// overlong UTF-8 sequence) becomes "\xNN".
inline std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then continuation
    // bytes, no overlong form, no surrogate, nothing past U+10FFFF, and no
    // C1 control (U+0080..U+009F, which some terminals obey).
    std::size_t length = byte >= 0xc2 && byte <= 0xdf ? 2 : byte >= 0xe0 && byte <= 0xef ? 3
                         : byte >= 0xf0 && byte <= 0xf4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      escape(byte);
      ++i;
      continue;
    }
    char32_t code = byte & (0x7f >> length);
    bool valid = true;
    for (std::size_t k = 1; k < length && valid; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xc0) == 0x80;
      code = code << 6 | (next & 0x3f);
    }
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    valid = valid && code >= smallest && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) && code > 0x9f;
    if (!valid) {
      escape(byte);
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// Several lines of such text: each line made printable, the line ends kept.
inline std::string printable_lines(std::string_view text) {
  std::string out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += printable(text.substr(start, end - start));
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace ombrel
