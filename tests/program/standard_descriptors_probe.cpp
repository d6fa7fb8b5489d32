// Reports what descriptors 0, 1 and 2 are once the kernel layer has started,
// into the file named by its argument: one line each, "N TARGET ACCESS".
// It runs nothing else, so the descriptors are as the layer left them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/kernel.h"

namespace {

std::string describe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::to_string(fd) + " closed";
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  std::string where = length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
  // A pipe's inode number differs from run to run.
  if (where.rfind("pipe:", 0) == 0) where = "pipe";
  const int access = flags & O_ACCMODE;
  return std::to_string(fd) + " " + where + " " + (access == O_RDWR ? "rw" : access == O_WRONLY ? "w" : "r");
}

}  // namespace

int main(int argc, char** argv) {
  // A call into the layer, so that the link keeps it and its start-up runs.
  LARGE_INTEGER frequency;
  if (argc != 2 || !QueryPerformanceFrequency(&frequency)) return 2;
  // All three are read before the report file takes a descriptor of its own.
  const std::string report = describe(0) + "\n" + describe(1) + "\n" + describe(2) + "\n";
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 1;
  std::fputs(report.c_str(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
