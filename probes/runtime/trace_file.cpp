#include "trace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "probes/trace_format.h"

namespace ombrel::runtime {

namespace {

// Descriptors 0-2 belong to the program even when it started with them closed.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// The lock says "a live recording writes here" to every other runtime; it
// goes with the descriptor, so it ends with the process (or its last fork
// child) however that ends, and exec drops it with the descriptor.
bool lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// A new file: O_EXCL never opens what is there, symbolic links included.
int create_exclusively(const std::string& path) {
  const int fd = above_standard(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd >= 0 && !lock(fd)) {
    // Someone opened and locked it between the create and here: a runtime
    // that found it unfinished would not, so leave it to whoever did.
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

// What is at `path` is replaced only when it is a regular file of this
// user's, with no other name, that begins like a trace and that no live
// recording holds. The checks are made on the opened file itself, so a file
// swapped in between cannot pass them. -1 and `why` otherwise.
int reuse_finished_trace(const std::string& path, std::string& why) {
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (S_ISLNK(named.st_mode)) {
    why = "a symbolic link, not followed";
    return -1;
  }
  if (!S_ISREG(named.st_mode)) {
    why = "not a regular file";
    return -1;
  }
  if (named.st_uid != ::geteuid()) {
    why = "owned by another user";
    return -1;
  }
  const int fd = above_standard(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  const auto refuse = [&](const char* cause) {
    why = cause;
    ::close(fd);
    return -1;
  };
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return refuse("changed while it was opened");
  }
  if (opened.st_nlink != 1) return refuse("a file with other names");
  if (!lock(fd)) return refuse("in use by a live recording");
  char magic[sizeof trace_format::kMagic] = {};
  if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, trace_format::kMagic, sizeof magic) != 0) {
    return refuse("not a trace");
  }
  if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) return refuse(std::strerror(errno));
  return fd;
}

// "run.trace" -> "run.<pid>.trace", then "run.<pid>-2.trace", ...; without
// an extension, the suffix goes at the end.
std::string distinct_name(const std::string& wanted, pid_t pid, int attempt) {
  const auto slash = wanted.rfind('/');
  const auto dot = wanted.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
  const std::string stem = has_extension ? wanted.substr(0, dot) : wanted;
  const std::string extension = has_extension ? wanted.substr(dot) : "";
  std::string suffix = "." + std::to_string(pid);
  if (attempt > 1) suffix += "-" + std::to_string(attempt);
  return stem + suffix + extension;
}

}  // namespace

std::string expand_output(const std::string& setting, pid_t pid) {
  std::string out;
  for (std::size_t i = 0; i < setting.size(); ++i) {
    if (setting[i] == '%' && i + 1 < setting.size() && (setting[i + 1] == 'p' || setting[i + 1] == '%')) {
      out += setting[i + 1] == 'p' ? std::to_string(pid) : "%";
      ++i;
    } else {
      out += setting[i];
    }
  }
  return out;
}

TraceFile create_trace_file(const std::string& wanted, pid_t pid) {
  TraceFile file;
  file.fd = create_exclusively(wanted);
  if (file.fd >= 0 || errno != EEXIST) {
    file.path = wanted;
    return file;
  }
  file.fd = reuse_finished_trace(wanted, file.detour);
  if (file.fd >= 0) {
    file.path = wanted;
    file.detour.clear();
    return file;
  }
  constexpr int kAttempts = 100;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    file.path = distinct_name(wanted, pid, attempt);
    file.fd = create_exclusively(file.path);
    if (file.fd >= 0 || errno != EEXIST) return file;
  }
  return file;
}

}  // namespace ombrel::runtime
