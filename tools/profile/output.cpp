#include "output.h"

#include "background_sync.h"
#include "common/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ombrel::profile {

void fail(std::string_view what, std::string_view value, std::string_view cause, int exit_status) {
  std::string message(what);
  message += " '";
  message += value;
  message += "': ";
  message += cause;
  throw Error(message, exit_status);
}

namespace {

constexpr size_t kBuffer = 1 << 20;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The folder of `path`, for the temporary file beside it.
std::string beside(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

OutputFile::OutputFile(std::string path, Naming naming)
    : path_(std::move(path)), target_(path_), progress_("ombrel: writing " + path_, "bytes") {
  buffer_.reserve(kBuffer);
  if (path_ == "-") {
    fd_ = STDOUT_FILENO;
    in_place_ = true;
    return;
  }
  struct stat st {};
  if (naming == Naming::Derived) {
    // A name the user did not give: a link there is replaced, never followed,
    // and nothing but a regular file is taken for one.
    if (::lstat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT) fail("cannot write", path_, std::strerror(errno));
    } else if (!S_ISLNK(st.st_mode)) {
      if (!S_ISREG(st.st_mode)) fail("cannot write", path_, "it is not a regular file; move it out of the way");
      replaces_ = true;
      mode_ = st.st_mode & 07777;
      owner_ = st.st_uid;
      group_ = st.st_gid;
    }
    make_temporary();
    return;
  }
  // A link is followed to the file it names, made if missing, and stays a link.
  for (int hops = 0; ::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
    refuse_planted_link(target_, st);
    if (hops == 40) fail("cannot write", path_, std::strerror(ELOOP));
    std::string named(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    const ssize_t length = ::readlink(target_.c_str(), named.data(), named.size());
    if (length < 0 || static_cast<size_t>(length) == named.size()) fail("cannot write", path_, std::strerror(errno));
    named.resize(static_cast<size_t>(length));
    target_ = named.front() == '/' ? named : beside(target_) + named;
  }
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail("cannot write", path_, "it is a folder; name a file to write");
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      // Devices and FIFOs keep what they are: written in place.
      open_in_place(S_ISFIFO(st.st_mode));
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      fail("cannot write", path_, "it is neither a regular file, a character device nor a FIFO");
    }
    replaces_ = true;
    mode_ = st.st_mode & 07777;
    owner_ = st.st_uid;
    group_ = st.st_gid;
  } else if (errno != ENOENT) {
    fail("cannot write", path_, std::strerror(errno));
  }
  make_temporary();
}

// In a shared sticky folder (/tmp) a link that another user planted would
// make us replace whatever it points to: followed only when it is ours or
// the folder owner's, as the kernel's protected_symlinks rule does.
void OutputFile::refuse_planted_link(const std::string& link, const struct stat& st) const {
  struct stat folder {};
  const std::string dir = beside(link).empty() ? "." : beside(link);
  if (::stat(dir.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) &&
      st.st_uid != ::geteuid() && st.st_uid != folder.st_uid) {
    fail("cannot write", path_, "it is another user's link in a shared folder; name the file it points to");
  }
}

void OutputFile::open_in_place(bool fifo) {
  in_place_ = true;
  // Opening a FIFO waits for its reader; on a terminal that is said, so that
  // the wait is not taken for a hang.
  if (fifo) {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0) {
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      return;
    }
    if (errno != ENXIO) fail("cannot write", path_, std::strerror(errno));
    if (::isatty(STDERR_FILENO) == 1) {
      std::fprintf(stderr, "ombrel: waiting for a reader of FIFO '%s'\n", path_.c_str());
      std::fflush(stderr);
    }
  }
  do {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) fail("cannot write", path_, std::strerror(errno));
}

void OutputFile::make_temporary() {
  const std::string name = target_.substr(beside(target_).size());
  temporary_ = beside(target_) + "." + name + ".tmp.XXXXXX";
  const cleanup::SignalsHeld held;
  fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) fail("cannot write", path_, std::strerror(errno));
  registered_ = cleanup::Registration(temporary_, cleanup::Registration::Kind::File);
  sync_ = std::make_unique<BackgroundSync>(fd_);
}

OutputFile::~OutputFile() {
  sync_.reset();  // its thread may be syncing the descriptor
  if (in_place_) {
    if (fd_ > STDOUT_FILENO) ::close(fd_);
    return;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temporary_.c_str());
  }
}

void OutputFile::write_through(std::string_view bytes) {
  if (!write_all(fd_, bytes)) fail("cannot write", path_, std::strerror(errno));
  passed_ += bytes.size();
  if (sync_) sync_->written(passed_);
}

void OutputFile::flush() {
  progress_.update(bytes_, -1);
  if (buffer_.empty()) return;
  write_through(buffer_);
  buffer_.clear();
}

void OutputFile::write(std::string_view bytes) {
  if (committed_) fail("cannot write", path_, "written already");
  bytes_ += bytes.size();
  // Half a buffer or more is worth a system call of its own: copying it
  // first would only delay it.
  if (bytes.size() >= kBuffer / 2) {
    flush();
    write_through(bytes);
    return;
  }
  if (buffer_.size() + bytes.size() > kBuffer) flush();
  buffer_ += bytes;
}

void OutputFile::commit() {
  flush();
  committed_ = true;
  if (in_place_) return;
  if (const int cause = sync_->finish(); cause != 0) fail("cannot write", path_, std::strerror(cause));
  if (replaces_) {
    // The owner first: changing it clears set-user-id bits that the mode
    // then restores. Only root may give a file away; others keep theirs.
    if (::fchown(fd_, owner_, group_) != 0 && errno != EPERM) fail("cannot write", path_, std::strerror(errno));
    if (::fchmod(fd_, mode_) != 0) fail("cannot write", path_, std::strerror(errno));
  } else {
    // The mode mkstemp gives (0600) is too private for a profile people share.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }
  const bool synced = ::fsync(fd_) == 0;
  const int saved = errno;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced || !closed || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int cause = synced && closed ? errno : saved;
    ::unlink(temporary_.c_str());
    fail("cannot write", path_, std::strerror(cause));
  }
  registered_ = {};  // renamed: nothing of ours is left at that name
}

void write_output_file(const std::string& path, std::string_view bytes) {
  OutputFile file(path);
  file.write(bytes);
  file.commit();
}

void write_standard_output(std::string_view bytes) {
  if (!write_all(STDOUT_FILENO, bytes)) fail("cannot write", "standard output", std::strerror(errno));
}

class StandardOutput::Buffer : public std::streambuf {
 public:
  Buffer() : block_(64 * 1024) { setp(block_.data(), block_.data() + block_.size()); }
  int failure() const { return failure_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const std::string_view held(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(block_.data(), block_.data() + block_.size());
    if (failure_ != 0) return false;
    if (!write_all(STDOUT_FILENO, held)) failure_ = errno;
    return failure_ == 0;
  }
  std::vector<char> block_;
  int failure_ = 0;
};

StandardOutput::StandardOutput() : std::ostream(nullptr), buffer_(std::make_unique<Buffer>()) {
  rdbuf(buffer_.get());
}

StandardOutput::~StandardOutput() {
  // What finish() did not push out still goes, as std::cout's would.
  if (buffer_->failure() == 0) flush();
}

void StandardOutput::finish() {
  flush();
  if (buffer_->failure() != 0) profile::fail("cannot write", "standard output", std::strerror(buffer_->failure()));
}

Progress::Progress(std::string what, std::string unit)
    : what_(std::move(what)), unit_(std::move(unit)), start_(std::chrono::steady_clock::now()), last_(start_), terminal_(isatty(2) == 1) {}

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
    std::fprintf(stderr, "\r%s: %s %s (%.0f%%)\033[K", what_.c_str(), format_count(events).c_str(), unit_.c_str(),
                 fraction * 100);
  } else {
    std::fprintf(stderr, "\r%s: %s %s\033[K", what_.c_str(), format_count(events).c_str(), unit_.c_str());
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
