// Context switches on Linux: one perf event per recording thread that counts
// nothing and asks only for switch records (PERF_RECORD_SWITCH), each stamped
// with CLOCK_MONOTONIC, the clock of the trace's calibration pairs, so that a
// reader places them among the thread's events by the same line it maps the
// counter with. (The counter cannot be asked for: the kernel stamps records
// with a clock of its own, and the control page's conversion from the
// counter, cap_user_time_zero, is missing where the kernel does not trust
// the counter, as in most virtual machines.) A thread may open such an event
// for itself without privileges at perf_event_paranoid 2: it counts in user
// mode only, and a switch is its own.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "event_writer.h"
#include "switches.h"
#include "system.h"

namespace ombrel::runtime::switches {
namespace {

namespace format = trace_format;

// 2^kBufferPagesLog2 pages of records after the control page: 32 KiB, about
// 680 switches out and back of a thread between two of its chunk switches.
// A switch record is 24 bytes with the thread and the time. Beyond that the
// kernel counts what it drops (PERF_RECORD_LOST), and so does the trace.
constexpr unsigned kBufferPagesLog2 = 3;
constexpr std::uint32_t kSwitchOutPreempt = 1u << 14;  // PERF_RECORD_MISC_SWITCH_OUT_PREEMPT, Linux 4.17

bool wanted_ = false;
format::SwitchRecord* record_ = nullptr;
bool refused_ = false;  // the first thread was refused: none are asked again
int said_ = 0;

void say_refused_once(int error) {
  if (__atomic_exchange_n(&said_, 1, __ATOMIC_RELAXED) != 0) return;
  system::write_error(std::string("ombrel: warning: context switches 'perf_event_open': ") + std::strerror(error) +
                      "; the trace holds no time off the processor (OMBREL_SWITCHES=0 leaves them out without this "
                      "line)\n");
}

// The first thread refused: the process has none, said once. A later one
// (past the locked-memory limit for such buffers, or out of address space
// among hundreds of threads) is counted in the trace, not said: the line
// would be one more in a run that may have one to say already.
void refuse(int error, bool first) {
  if (record_ != nullptr) __atomic_fetch_add(&record_->refused_threads, 1u, __ATOMIC_RELAXED);
  if (!first) return;
  __atomic_store_n(&refused_, true, __ATOMIC_RELAXED);
  if (record_ != nullptr) {
    record_->error = static_cast<std::uint32_t>(error);
    __atomic_store_n(&record_->state, static_cast<std::uint32_t>(format::kSwitchesRefused), __ATOMIC_RELAXED);
  }
  say_refused_once(error);
}

// Descriptors 0-2 are the program's, even when it started with them closed.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

// `bytes` of the ring's buffer from `offset` on (modulo its size) into `out`.
void copy_out(const unsigned char* buffer, std::uint64_t size, std::uint64_t offset, void* out, std::size_t bytes) {
  auto* to = static_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < bytes; ++i) to[i] = buffer[(offset + i) & (size - 1)];
}

std::uintptr_t store_off(std::uintptr_t at, std::uint64_t out_ns, std::uint64_t in_ns, std::uint32_t flags) {
  at = store_wide(at, out_ns);
  at = store_wide(at, in_ns);
  store_word(at, format::tail_word(format::kLongOff, flags));
  return at + format::kWordSize;
}

}  // namespace

void start(bool wanted, format::SwitchRecord* record) {
  wanted_ = wanted;
  record_ = record;
  if (record_ != nullptr && wanted_) record_->state = format::kSwitchesRecorded;
}

void forget_record() { record_ = nullptr; }

void open(Ring& ring) {
  if (!wanted_ || __atomic_load_n(&refused_, __ATOMIC_RELAXED)) return;
  const bool first = record_ == nullptr || __atomic_load_n(&record_->threads, __ATOMIC_RELAXED) == 0;
  perf_event_attr attributes{};
  attributes.size = sizeof attributes;
  attributes.type = PERF_TYPE_SOFTWARE;
  attributes.config = PERF_COUNT_SW_DUMMY;
  attributes.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME;
  attributes.sample_id_all = 1;
  attributes.context_switch = 1;
  attributes.exclude_kernel = 1;
  attributes.exclude_hv = 1;
  attributes.use_clockid = 1;
  attributes.clockid = CLOCK_MONOTONIC;
  const int fd = above_standard(static_cast<int>(
      ::syscall(SYS_perf_event_open, &attributes, 0, -1, -1, static_cast<unsigned long>(PERF_FLAG_FD_CLOEXEC))));
  if (fd < 0) {
    refuse(errno, first);
    return;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = page + (page << kBufferPagesLog2);
  // A user without privileges may lock only so many pages for such buffers
  // (perf_event_mlock_kb per processor), and a 32-bit process with hundreds
  // of threads may have no room left: a thread past that records no
  // switches.
  void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    const int error = errno;
    ::close(fd);
    refuse(error, first);
    return;
  }
  ring = Ring{};
  ring.page = memory;
  ring.mapped = static_cast<std::uint32_t>(mapped);
  ring.handle = fd + 1;
  if (record_ != nullptr) __atomic_fetch_add(&record_->threads, 1u, __ATOMIC_RELAXED);
}

std::uintptr_t drain(Ring& ring, std::uintptr_t at, std::uintptr_t room_end) {
  if (ring.page == nullptr) return at;
  auto* control = static_cast<perf_event_mmap_page*>(ring.page);
  const auto* buffer = static_cast<const unsigned char*>(ring.page) + control->data_offset;
  const std::uint64_t size = control->data_size;
  const std::uint64_t head = __atomic_load_n(&control->data_head, __ATOMIC_ACQUIRE);
  std::uint64_t tail = control->data_tail;
  std::uint64_t spans = 0, lost = 0;
  while (tail < head) {
    perf_event_header header{};
    copy_out(buffer, size, tail, &header, sizeof header);
    if (header.size < sizeof header || header.size > head - tail) {
      tail = head;  // not what the kernel writes: nothing more is read from it
      break;
    }
    if (header.type == PERF_RECORD_SWITCH && header.size >= sizeof header + 16) {
      std::uint64_t ns = 0;  // after the thread's pid and tid
      copy_out(buffer, size, tail + sizeof header + 8, &ns, sizeof ns);
      if ((header.misc & PERF_RECORD_MISC_SWITCH_OUT) != 0) {
        ring.out_ns = ns;
        ring.out_flags = (header.misc & kSwitchOutPreempt) != 0 ? format::kOffPreempted : 0;
        ring.out_pending = 1;
      } else if (ring.out_pending != 0) {
        if (at + kOffBytes > room_end) break;  // the rest waits for the next chunk
        at = store_off(at, ring.out_ns, ns, ring.out_flags);
        ring.out_pending = 0;
        ++spans;
      }
    } else if (header.type == PERF_RECORD_LOST && header.size >= sizeof header + 16) {
      std::uint64_t count = 0;  // after the event's id
      copy_out(buffer, size, tail + sizeof header + 8, &count, sizeof count);
      lost += count;
      ring.out_pending = 0;  // its switch in may be among those lost
    }
    tail += header.size;
  }
  __atomic_store_n(&control->data_tail, tail, __ATOMIC_RELEASE);
  if (record_ != nullptr) {
    if (spans != 0) add_to_counter(&record_->spans, static_cast<std::uint32_t>(spans));
    if (lost != 0) add_to_counter(&record_->lost, static_cast<std::uint32_t>(lost));
  }
  return at;
}

void close(Ring& ring) {
  if (ring.page != nullptr) ::munmap(ring.page, ring.mapped);
  if (ring.handle != 0) ::close(ring.handle - 1);
  ring = Ring{};
}

}  // namespace ombrel::runtime::switches
