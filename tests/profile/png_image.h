// Reads the PNG screenshots a headless browser writes (8-bit RGB or RGBA,
// not interlaced), so that tests can look at pixels.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace profile_testing {

struct Rgb {
  uint8_t r, g, b;
};

class PngImage {
 public:
  // Walks the chunks, gathers the compressed bytes, inflates them in one go, undoes the row
  // filters and keeps the colours. Input that fails one of its checks throws std::runtime_error,
  // so a caller gets a whole image or none.
  static PngImage decode(const std::string& bytes) {
    if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) throw std::runtime_error("not a PNG");
    PngImage image;
    std::string data;
    int channels = 0;
    // A chunk is 4 bytes of length, 4 of type, the body and a 4-byte checksum, hence the 12 beside
    // the body. An IHDR of 13 bytes at 8 puts the next chunk at 8 + 12 + 13 = 33.
    for (size_t at = 8; at + 12 <= bytes.size();) {
      const uint32_t length = be32(bytes, at);
      const std::string type = bytes.substr(at + 4, 4);
      if (at + 12 + length > bytes.size()) throw std::runtime_error("PNG chunk cut short");
      const std::string body = bytes.substr(at + 8, length);
      if (type == "IHDR") {
        image.width_ = be32(body, 0);
        image.height_ = be32(body, 4);
        const int depth = static_cast<uint8_t>(body[8]), colour = static_cast<uint8_t>(body[9]);
        if (depth != 8 || (colour != 2 && colour != 6) || body[12] != 0) {
          throw std::runtime_error("PNG: only 8-bit RGB or RGBA, not interlaced");
        }
        channels = colour == 6 ? 4 : 3;
      } else if (type == "IDAT") {
        // One zlib stream may be split over several IDAT chunks at any byte, so the pieces are
        // joined before inflating.
        data += body;
      } else if (type == "IEND") {
        break;
      }
      at += 12 + length;
    }
    const size_t stride = size_t{image.width_} * static_cast<size_t>(channels);
    // Each row has one filter byte before its pixels: a 2 by 2 RGB image has a stride of 6 and
    // inflates to 14 bytes.
    std::vector<uint8_t> raw((stride + 1) * image.height_);
    uLongf size = raw.size();
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK ||
        size != raw.size()) {
      throw std::runtime_error("PNG: bad image data");
    }
    // Undo each row's filter (PNG's five: none, sub, up, average, Paeth).
    std::vector<uint8_t> pixels(stride * image.height_), previous(stride, 0);
    for (uint32_t y = 0; y < image.height_; ++y) {
      const uint8_t filter = raw[y * (stride + 1)];
      const uint8_t* in = &raw[y * (stride + 1) + 1];
      uint8_t* row = &pixels[y * stride];
      for (size_t i = 0; i < stride; ++i) {
        // The neighbours are the same channel of the pixel to the left (a), above (b) and above
        // left (c), so the step back is a whole pixel. Outside the image they count as 0.
        const int a = i >= static_cast<size_t>(channels) ? row[i - static_cast<size_t>(channels)] : 0;
        const int b = previous[i];
        const int c = i >= static_cast<size_t>(channels) ? previous[i - static_cast<size_t>(channels)] : 0;
        int predicted = 0;
        switch (filter) {
          case 0: break;
          case 1: predicted = a; break;
          case 2: predicted = b; break;
          case 3: predicted = (a + b) / 2; break;
          case 4: {
            // Ties go to a, then b, then c, and that order must stay. With a = 10, b = 20, c = 15,
            // p is 15 and the distances are 5, 5 and 0, so c is taken.
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
          }
          default: throw std::runtime_error("PNG: unknown filter");
        }
        // The sum wraps at 256, as the filters require: 250 + 10 gives 4.
        row[i] = static_cast<uint8_t>(in[i] + predicted);
      }
      previous.assign(row, row + stride);
    }
    image.pixels_.reserve(size_t{image.width_} * image.height_);
    // Steps by whole pixels; an alpha byte is passed over.
    for (size_t i = 0; i < pixels.size(); i += static_cast<size_t>(channels)) {
      image.pixels_.push_back({pixels[i], pixels[i + 1], pixels[i + 2]});
    }
    return image;
  }

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Rows lie one after another from the top. Nothing checks the range: x must be below width() and
  // y below height().
  Rgb at(uint32_t x, uint32_t y) const { return pixels_[size_t{y} * width_ + x]; }

 private:
  // Big-endian, as PNG stores numbers. Each char goes through uint8_t first, since a signed char
  // of 0x80 or more would spread its sign into the higher bytes.
  static uint32_t be32(const std::string& s, size_t at) {
    return uint32_t{static_cast<uint8_t>(s[at])} << 24 | uint32_t{static_cast<uint8_t>(s[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>(s[at + 2])} << 8 | static_cast<uint8_t>(s[at + 3]);
  }
  uint32_t width_ = 0, height_ = 0;
  std::vector<Rgb> pixels_;
};

}  // namespace profile_testing
