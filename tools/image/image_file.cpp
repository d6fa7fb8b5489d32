#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "image.h"

namespace ombrel::image {

ImageFile ImageFile::open(const std::string& path, const std::string& what) {
  ImageFile file;
  file.name_ = path;
  file.what_ = what;
  file.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file.fd_ < 0) throw ImageError("cannot open " + what + " '" + path + "': " + std::strerror(errno));
  struct stat status;
  if (fstat(file.fd_, &status) != 0) throw ImageError("cannot open " + what + " '" + path + "': " + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw ImageError("cannot open " + what + " '" + path + "': not a regular file");
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  return file;
}

ImageFile::ImageFile(std::vector<std::uint8_t> bytes, std::string name)
    : size_(bytes.size()), bytes_(std::move(bytes)), name_(std::move(name)), what_("image") {}

ImageFile::ImageFile(ImageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      bytes_(std::move(other.bytes_)),
      name_(std::move(other.name_)),
      what_(std::move(other.what_)) {}

ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    bytes_ = std::move(other.bytes_);
    name_ = std::move(other.name_);
    what_ = std::move(other.what_);
  }
  return *this;
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::uint8_t>> ImageFile::read(std::uint64_t at, std::uint64_t size) const {
  if (at > size_ || size > size_ - at) return std::nullopt;
  if (fd_ < 0) {
    return std::vector<std::uint8_t>(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                                     bytes_.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ImageError("cannot read " + what_ + " '" + name_ + "': " + std::strerror(errno));
    // Shorter than fstat said: the file was cut while it was read.
    if (got == 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

ImageFormat format_of(const ImageFile& file) {
  if (const auto magic = file.read(0, 4); magic && std::memcmp(magic->data(), "\x7f" "ELF", 4) == 0) {
    return ImageFormat::Elf;
  }
  if (const auto magic = file.read(0, 2); magic && (*magic)[0] == 'M' && (*magic)[1] == 'Z') return ImageFormat::Pe;
  return ImageFormat::Other;
}

}  // namespace ombrel::image
