#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace ombrel::profile {

void fail(std::string_view what, std::string_view value, std::string_view cause) {
  std::string message(what);
  message += " '";
  message += value;
  message += "': ";
  message += cause;
  throw Error(message);
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
  temporary_ = path_ + ".tmp.XXXXXX";
  const int fd = mkstemp(temporary_.data());
  if (fd < 0) fail("cannot write", path_, std::strerror(errno));
  stream_ = fdopen(fd, "wb");
  if (!stream_) {
    const int saved = errno;
    close(fd);
    unlink(temporary_.c_str());
    fail("cannot write", path_, std::strerror(saved));
  }
  std::setvbuf(stream_, nullptr, _IOFBF, 1 << 20);
}

AtomicFile::~AtomicFile() {
  if (stream_) {
    std::fclose(stream_);
    unlink(temporary_.c_str());
  }
}

void AtomicFile::write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size()) {
    fail("cannot write", path_, std::strerror(errno));
  }
  bytes_ += bytes.size();
}

void AtomicFile::commit() {
  // The mode mkstemp gives (0600) is too private for a profile people share.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fileno(stream_), 0666 & ~mask);
  const bool flushed = std::fflush(stream_) == 0 && fsync(fileno(stream_)) == 0;
  const int saved = errno;
  const bool closed = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!flushed || !closed || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int cause = flushed && closed ? errno : saved;
    unlink(temporary_.c_str());
    fail("cannot write", path_, std::strerror(cause));
  }
}

void write_file_atomically(const std::string& path, std::string_view bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

Progress::Progress(std::string what)
    : what_(std::move(what)), start_(std::chrono::steady_clock::now()), last_(start_), terminal_(isatty(2) == 1) {}

Progress::~Progress() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::update(uint64_t events, double fraction) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  shown_ = true;
  if (fraction >= 0) {
    std::fprintf(stderr, "\r%s: %s events (%.0f%%)\033[K", what_.c_str(), format_count(events).c_str(),
                 fraction * 100);
  } else {
    std::fprintf(stderr, "\r%s: %s events\033[K", what_.c_str(), format_count(events).c_str());
  }
  std::fflush(stderr);
}

std::string format_duration(uint64_t ns) {
  char text[48];
  if (ns < 1000) {
    std::snprintf(text, sizeof text, "%llu ns", static_cast<unsigned long long>(ns));
  } else if (ns < 1000000) {
    std::snprintf(text, sizeof text, "%.3f us", static_cast<double>(ns) / 1e3);
  } else if (ns < 1000000000) {
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  }
  return text;
}

std::string format_count(uint64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
  return digits;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string xml_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // XML 1.0 forbids most control characters; bytes above ASCII may not
        // be valid UTF-8, so they become character references.
        if (byte < 0x20 || byte >= 0x7f) {
          out += "&#" + std::to_string(byte < 0x20 ? 0xfffd : byte) + ";";
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace ombrel::profile
