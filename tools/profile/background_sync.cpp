#include "background_sync.h"

#include <unistd.h>

#include <cerrno>

namespace ombrel::profile {

void BackgroundSync::written(uint64_t total) {
  if (total - announced_ < kStepBytes) return;
  announced_ = total;
  std::unique_lock lock(mutex_);
  written_ = total;
  if (stopping_ || error_ != 0) return;
  if (!thread_.joinable()) thread_ = std::thread(&BackgroundSync::run, this);
  lock.unlock();
  wake_.notify_one();
}

void BackgroundSync::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || written_ > synced_; });
    if (stopping_) return;
    const uint64_t reached = written_;
    lock.unlock();
    // fdatasync, not fsync: the size is data here; the owner, mode and name
    // are settled by the commit's own fsync.
    const int result = ::fdatasync(fd_);
    const int cause = result == 0 ? 0 : errno;
    lock.lock();
    synced_ = reached;
    if (cause != 0) {
      // Reported once: a later fsync of the same file may not see it again.
      error_ = cause;
      return;
    }
  }
}

int BackgroundSync::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  return error_;
}

}  // namespace ombrel::profile
