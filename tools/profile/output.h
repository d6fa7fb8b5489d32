// Writing results: atomic files, a progress line, and the formatting that
// every report and export shares.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <streambuf>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/cleanup.h"
#include "common/failure.h"

namespace ombrel::profile {

class BackgroundSync;

// A failure with its message already in the tool's form "<what> '<value>': <cause>",
// and the exit status it means (common/failure.h).
struct Error : Failure {
  explicit Error(const std::string& message, int exit_status = kFailed) : Failure(message, exit_status) {}
};
[[noreturn]] void fail(std::string_view what, std::string_view value, std::string_view cause,
                       int exit_status = kFailed);

// "\r<what>: <n> <unit>…" on standard error, only once a run has taken more
// than a second and only when standard error is a terminal.
class Progress {
 public:
  explicit Progress(std::string what, std::string unit = "events");
  ~Progress();
  void update(uint64_t events, double fraction);  // fraction < 0: unknown

 private:
  std::string what_, unit_;
  std::chrono::steady_clock::time_point start_, last_;
  bool terminal_;
  bool shown_ = false;
};

// Where an export's bytes go, as the export writes them: exports stream
// their output so that memory never holds a whole file.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view bytes) = 0;
};

class StringOutput : public Output {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// The file an export names. "-" is standard output. A regular file, or a
// new name, is written to a temporary file beside it and renamed into place
// by commit(), keeping the mode (and, where allowed, the owner) of the file
// it replaces; destroyed without commit(), or on an interrupting signal
// (common/cleanup.h), it leaves nothing behind. A symbolic link is followed
// to the file it names, which is made if missing, and stays a link; another
// user's link in a shared sticky folder is refused. A character device or a
// FIFO is written in place (waiting for a FIFO's reader is said on a
// terminal). A directory, a block device or a socket is refused. Every write
// error is reported, at write() or at commit(). A large file is made
// durable while it is being written (background_sync.h), so that commit()
// does not wait for all of it.
//
// A Derived name is one the tool made beside a given one (callgrind's
// per-thread files): a link there is replaced rather than followed, and
// only a regular file or a new name is written.
class OutputFile : public Output {
 public:
  enum class Naming { Given, Derived };
  explicit OutputFile(std::string path, Naming naming = Naming::Given);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  void write(std::string_view bytes) override;
  void commit();
  uint64_t bytes_written() const { return bytes_; }
  const std::string& path() const { return path_; }
  // For writers that take a descriptor (libarchive's): what write() holds
  // goes out first.
  int descriptor() {
    flush();
    return fd_;
  }
  // False for standard output, devices and FIFOs: nothing can go beside it.
  bool is_regular() const { return !in_place_; }

 private:
  void flush();
  void write_through(std::string_view bytes);
  void refuse_planted_link(const std::string& link, const struct stat& st) const;
  void open_in_place(bool fifo);
  void make_temporary();
  std::string path_, target_, temporary_;
  int fd_ = -1;
  bool in_place_ = false;
  bool committed_ = false;
  bool replaces_ = false;  // a regular file exists at the target
  unsigned mode_ = 0;
  unsigned owner_ = 0, group_ = 0;
  std::string buffer_;
  uint64_t bytes_ = 0;
  uint64_t passed_ = 0;  // to the system, out of bytes_
  std::unique_ptr<BackgroundSync> sync_;  // for the temporary file only
  cleanup::Registration registered_;      // the temporary file, until it is renamed
  Progress progress_;
};

void write_output_file(const std::string& path, std::string_view bytes);

// Standard output for the commands that print, so that a full disk or a
// closed pipe ends the command with an error and a status instead of a
// cut-off text: write_standard_output() passes bytes straight to the
// descriptor and throws Error ("cannot write 'standard output': <cause>")
// when they do not all go; a StandardOutput stream keeps the cause of the
// first write that failed (stdio forgets it) and finish() throws it.
void write_standard_output(std::string_view bytes);

class StandardOutput : public std::ostream {
 public:
  StandardOutput();
  ~StandardOutput() override;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  // Writes what the stream holds; throws Error if any write failed.
  void finish();

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

std::string format_duration(uint64_t ns);  // "812 ns", "3.214 us", "12.500 ms", "1.250 s"
std::string format_count(uint64_t n);      // "1,234,567"
std::string json_string(std::string_view text);  // quoted, strict JSON (non-ASCII bytes as \u00XX)
std::string xml_text(std::string_view text);     // escaped for XML text and attributes

}  // namespace ombrel::profile
