// Writing results: atomic files, a progress line, and the formatting that
// every report and export shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrel::profile {

// A failure with its message already in the tool's form "<what> '<value>': <cause>".
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(std::string_view what, std::string_view value, std::string_view cause);

// A file that appears under its name only once it is complete: written to a
// temporary file beside it and renamed into place by commit(). Destroyed
// without commit(), it leaves nothing behind.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  void write(std::string_view bytes);
  std::FILE* stream() { return stream_; }
  uint64_t bytes_written() const { return bytes_; }
  void commit();
  const std::string& path() const { return path_; }

 private:
  std::string path_, temporary_;
  std::FILE* stream_ = nullptr;
  uint64_t bytes_ = 0;
};

void write_file_atomically(const std::string& path, std::string_view bytes);

// "\r<what>: <n> events…" on standard error, only once a run has taken more
// than a second and only when standard error is a terminal.
class Progress {
 public:
  explicit Progress(std::string what);
  ~Progress();
  void update(uint64_t events, double fraction);  // fraction < 0: unknown

 private:
  std::string what_;
  std::chrono::steady_clock::time_point start_, last_;
  bool terminal_;
  bool shown_ = false;
};

std::string format_duration(uint64_t ns);  // "812 ns", "3.214 us", "12.500 ms", "1.250 s"
std::string format_count(uint64_t n);      // "1,234,567"
std::string json_string(std::string_view text);  // quoted, strict JSON (non-ASCII bytes as \u00XX)
std::string xml_text(std::string_view text);     // escaped for XML text and attributes

}  // namespace ombrel::profile
