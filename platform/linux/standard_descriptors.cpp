// A process started with descriptor 0, 1 or 2 closed would hand that number to
// the first file it opens: with 1 closed, the data file would become standard
// output and the report lines would be written into it. Before any code of the
// program runs, each closed standard descriptor is opened on the null device,
// as a trusted program's start-up does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

__attribute__((constructor(101))) void reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is `fd` itself here.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

}  // namespace
