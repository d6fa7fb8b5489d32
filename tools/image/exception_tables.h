// The exception tables of an ELF image: the call-frame entries of .eh_frame,
// the language-specific data area each one points to, and in it the call-site
// table whose landing pads are where the unwinder enters a function's code.
// Everything is parsed from untrusted bytes: every read is bounds-checked and
// a malformed table is an ImageError naming the entry, never a wild read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image.h"

namespace ombrel::image {

struct FrameDescription {
  std::uint64_t begin = 0;  // the code range the entry covers
  std::uint64_t end = 0;
  std::optional<std::uint64_t> lsda;  // address of its language-specific data
};

std::vector<FrameDescription> parse_eh_frame(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                             unsigned pointer_size);

// The landing pads a call-site table lists, in table order, without repeats.
// `bytes` runs from the data area to the end of its section.
std::vector<std::uint64_t> parse_landing_pads(std::span<const std::uint8_t> bytes, std::uint64_t address,
                                              std::uint64_t function_start, unsigned pointer_size);

// Every landing pad of an image: the call-site tables that its .eh_frame's
// entries point to, read from the image's own sections, whatever its file
// format. ImageError naming `name` (the image's path) for an entry that
// points outside the image.
std::vector<HandlerEntry> read_handler_entries(const Image& image, const std::string& name);

}  // namespace ombrel::image
