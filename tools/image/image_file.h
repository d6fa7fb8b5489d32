// An image file read a piece at a time: a reader takes what it needs of a
// file of any size, never the whole of it, and every piece's extent is
// checked against the file's size before anything is allocated for it.
// Only a regular file is opened: a path may come from an untrusted trace,
// and a FIFO or a device must not block a reader or feed it forever. Every
// reader of image files opens them here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::image {

class ImageFile {
 public:
  // `what` names the file in messages ("image", "map file"). ImageError
  // ("cannot open <what> 'PATH': ...") when it cannot be opened or is not
  // a regular file.
  static ImageFile open(const std::string& path, const std::string& what = "image");
  // Bytes already in memory, as the tests and the fuzzer give them.
  ImageFile(std::vector<std::uint8_t> bytes, std::string name);
  ImageFile(ImageFile&& other) noexcept;
  ImageFile& operator=(ImageFile&& other) noexcept;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile();

  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // For libraries that read a file through its descriptor (libelf, libdw);
  // -1 for bytes in memory. The descriptor stays this object's.
  int descriptor() const { return fd_; }
  // `size` bytes at `at`; nothing when any of them lies past the end of the
  // file. ImageError when the system fails to read them.
  std::optional<std::vector<std::uint8_t>> read(std::uint64_t at, std::uint64_t size) const;

 private:
  ImageFile() = default;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> bytes_;  // when not read from a descriptor
  std::string name_;
  std::string what_;
};

// What a file's first bytes say it is; the readers of each format check
// the rest.
enum class ImageFormat { Elf, Pe, Other };
ImageFormat format_of(const ImageFile& file);

}  // namespace ombrel::image
