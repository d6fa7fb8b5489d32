// Makes a growing file durable as it is written, on a thread of its own:
// a file's first fsync otherwise waits for all of it to reach the disk at
// once, long after the bytes were made. With this running, the fsync that
// commits the file waits only for the last few megabytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ombrel::profile {

class BackgroundSync {
 public:
  // The thread is woken each time this many more bytes have been written;
  // a sync that takes longer covers all that came meanwhile.
  static constexpr uint64_t kStepBytes = 8 << 20;

  explicit BackgroundSync(int fd) : fd_(fd) {}
  ~BackgroundSync() { finish(); }
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // The file holds `total` bytes now; cheap, wakes the thread once a step.
  void written(uint64_t total);
  // Stops the thread; the errno of a sync that failed, else 0. The
  // descriptor stays open, and syncing it once more covers what is left.
  int finish();

 private:
  void run();
  const int fd_;
  uint64_t announced_ = 0;  // the writer's own: what it last told the thread
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t written_ = 0, synced_ = 0;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;  // started at the first step
};

}  // namespace ombrel::profile
