// The system interface (system.h) on Linux: POSIX and a few Linux calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_chunks.h"
#include "system.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace ombrel::runtime {

__thread ThreadState* thread_state __attribute__((tls_model("initial-exec"))) = &no_thread_state;

namespace system {
namespace {

std::uint64_t clock_ns(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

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
// goes with the descriptor, so it ends with the process however that ends
// (a child of fork closes its copy at once), and exec drops it with the
// descriptor.
bool lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

pthread_key_t thread_end_key;
bool have_thread_end = false;

void run_thread_end(void* state) { on_thread_end(state); }

struct ThreadStart {
  void (*main)(void*);
  void* argument;
};

void* thread_main(void* start) {
  const ThreadStart copy = *static_cast<ThreadStart*>(start);
  free_pages(start, sizeof(ThreadStart));
  copy.main(copy.argument);
  return nullptr;
}

__attribute__((constructor)) void at_load() { on_process_start(); }

// At a normal end (exit or a return from main; not _exit or a fatal signal).
__attribute__((destructor)) void at_unload() { on_process_end(); }

}  // namespace

void write_error(const std::string& line) {
  [[maybe_unused]] const auto written = ::write(2, line.data(), line.size());
}

std::uint64_t realtime_ns() { return clock_ns(CLOCK_REALTIME); }
std::uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }
std::uint32_t thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }
void thread_name(char (&name)[16]) { ::prctl(PR_GET_NAME, name, 0, 0, 0); }

void* allocate_pages(std::size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void free_pages(void* memory, std::size_t size) { ::munmap(memory, size); }

std::uint64_t address_space_limit() {
  rlimit limit{};
  const std::uint64_t set =
      ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : ~std::uint64_t{0};
  const std::uint64_t width = sizeof(void*) == 4 ? std::uint64_t{1} << 32 : ~std::uint64_t{0};
  const std::uint64_t bound = std::min(set, width);
  return bound == ~std::uint64_t{0} ? 0 : bound;
}

// The process's size from /proc/self/statm (its first number, in pages):
// reading it maps nothing, so that it never stands in the way of a thread
// stack the program maps meanwhile, as a trial mapping of that much would.
std::uint64_t address_space_left() {
  const std::uint64_t limit = address_space_limit();
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return limit;
  char text[64];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return limit;
  std::uint64_t pages = 0;
  for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) pages = pages * 10 + (text[i] - '0');
  const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return used < limit ? limit - used : 0;
}

// The recorder's threads need little stack; the default (the stack limit,
// often 8 MiB) is address space a 32-bit program may want for its own.
bool start_thread(void (*main)(void*), void* argument) {
  constexpr std::size_t kStack = 256u << 10;
  // Not from the heap: a thread's first allocation there gives it an arena
  // of its own (64 MiB of address space on x86-64), here the new thread's
  // starter's.
  auto* start = static_cast<ThreadStart*>(allocate_pages(sizeof(ThreadStart)));
  if (start == nullptr) return false;
  *start = {main, argument};
  SignalsHeld held;  // the new thread starts with this mask
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  const bool small = pthread_attr_setstacksize(&attributes, std::max<std::size_t>(kStack, PTHREAD_STACK_MIN)) == 0;
  pthread_t thread;
  // A program with large thread-local storage needs more: the default then.
  const bool started = (small && pthread_create(&thread, &attributes, thread_main, start) == 0) ||
                       pthread_create(&thread, nullptr, thread_main, start) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    free_pages(start, sizeof(ThreadStart));
    return false;
  }
  pthread_detach(thread);
  return true;
}

bool enable_thread_end() {
  have_thread_end = pthread_key_create(&thread_end_key, run_thread_end) == 0;
  return have_thread_end;
}

// Keys below 32 are stored without allocating.
void register_thread_state(void* state) {
  if (have_thread_end) pthread_setspecific(thread_end_key, state);
}

void on_fork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

bool threads_run_at_process_end() { return true; }

// O_EXCL never opens what is there, symbolic links included.
NativeFile create_exclusive_file(const std::string& path) {
  const int fd = above_standard(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd >= 0 && !lock(fd)) {
    // Someone opened and locked it between the create and here: a runtime
    // that found it unfinished would not, so leave it to whoever did.
    ::close(fd);
    errno = EEXIST;
    return kNoFile;
  }
  return fd;
}

// The checks are made on the opened file itself, so a file swapped in
// between cannot pass them.
NativeFile open_unshared_file(const std::string& path, std::string& why) {
  struct stat named{};
  if (::lstat(path.c_str(), &named) != 0) {
    why = std::strerror(errno);
    return kNoFile;
  }
  if (S_ISLNK(named.st_mode)) {
    why = "a symbolic link, not followed";
    return kNoFile;
  }
  if (!S_ISREG(named.st_mode)) {
    why = "not a regular file";
    return kNoFile;
  }
  if (named.st_uid != ::geteuid()) {
    why = "owned by another user";
    return kNoFile;
  }
  const int fd = above_standard(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) {
    why = std::strerror(errno);
    return kNoFile;
  }
  const auto refuse = [&](const char* cause) {
    why = cause;
    ::close(fd);
    return kNoFile;
  };
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return refuse("changed while it was opened");
  }
  if (opened.st_nlink != 1) return refuse("a file with other names");
  if (!lock(fd)) return refuse("in use by a live recording");
  return fd;
}

PathKind path_kind(const std::string& path, std::string& what) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return PathKind::kFile;
  if (S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3)) return PathKind::kNullDevice;
  what = S_ISDIR(status.st_mode)    ? "a folder"
         : S_ISCHR(status.st_mode)  ? "a character device"
         : S_ISBLK(status.st_mode)  ? "a block device"
         : S_ISFIFO(status.st_mode) ? "a FIFO"
         : S_ISSOCK(status.st_mode) ? "a socket"
                                    : "not a regular file";
  return PathKind::kOther;
}

bool make_owner_only(NativeFile file) { return ::fchmod(file, 0600) == 0; }

bool read_file_at(NativeFile file, void* data, std::size_t size, std::uint64_t offset) {
  return ::pread(file, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

bool write_file_at(NativeFile file, const void* data, std::size_t size, std::uint64_t offset) {
  return ::pwrite(file, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// Small pieces of one zero buffer, gathered: this may run on a program
// thread's stack.
bool write_zeros(NativeFile file, std::uint64_t offset, std::uint64_t size) {
  return file_chunks::write_zeros(file, offset, size);
}

bool file_size(NativeFile file, std::uint64_t& size) {
  struct stat status{};
  if (::fstat(file, &status) != 0) return false;
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool resize_file(NativeFile file, std::uint64_t size) { return ::ftruncate(file, static_cast<off_t>(size)) == 0; }

bool release_file_range(NativeFile file, std::uint64_t offset, std::uint64_t size) {
  return ::fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(size)) == 0;
}

void close_file(NativeFile file) { ::close(file); }
void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// The populating is most of a chunk's cost: about 4 µs per page on ext4
// (1 ms per MiB), 2 µs on tmpfs; without it the fast path would pay a page
// fault every 512 events.
void* map_file(NativeFile file, std::uint64_t offset, std::size_t size, bool populate) {
  void* memory = file_chunks::map_chunk(file, offset, size, populate);
  if (memory == MAP_FAILED) return nullptr;
  if (populate) ::madvise(memory, size, MADV_POPULATE_WRITE);
  return memory;
}

void unmap_file(void* memory, std::size_t size) { ::munmap(memory, size); }

void unmap_all_views(void*) {}

// The views are the lines of /proc/self/maps that name the file's device
// and inode. Read whole before any is unmapped, which would change it.
void unmap_views_of(NativeFile file) {
  struct stat status{};
  if (::fstat(file, &status) != 0) return;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string maps;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) maps.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  std::size_t line_begin = 0;
  while (line_begin < maps.size()) {
    std::size_t line_end = maps.find('\n', line_begin);
    if (line_end == std::string::npos) line_end = maps.size();
    const std::string line = maps.substr(line_begin, line_end - line_begin);
    line_begin = line_end + 1;
    unsigned long long begin = 0, end = 0, offset = 0, inode = 0;
    unsigned major_number = 0, minor_number = 0;
    char permissions[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu", &begin, &end, permissions, &offset, &major_number,
                    &minor_number, &inode) != 7) {
      continue;
    }
    if (inode != static_cast<unsigned long long>(status.st_ino) ||
        makedev(major_number, minor_number) != status.st_dev) {
      continue;
    }
    ::munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(begin)), static_cast<std::size_t>(end - begin));
  }
}

}  // namespace system
}  // namespace ombrel::runtime
