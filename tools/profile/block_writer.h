// Bytes made on one thread and written to an Output on another, so that the
// thread making them never waits for the disk. A few fixed blocks go round
// between the two in order: memory stays at those blocks however much is
// written, and the maker waits only when the writer is a whole round behind.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "output.h"

namespace ombrel::profile {

class BlockWriter {
 public:
  static constexpr size_t kBlockBytes = 1 << 20;

  explicit BlockWriter(Output& out, size_t blocks = 4);
  // Without finish(): what was not written yet is dropped (the caller is
  // failing; its output is discarded anyway).
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Where the next bytes go, with room for at least `bytes` (at most
  // kBlockBytes); done() says how far they reached. Rethrows the writing
  // thread's error, so a full disk stops the maker at the next block.
  char* room(size_t bytes) {
    if (static_cast<size_t>(end_ - at_) < bytes) next_block(bytes);
    return at_;
  }
  void done(char* at) { at_ = at; }
  void append(std::string_view bytes);  // any length
  // Everything written; the writing thread's error, if any, rethrown.
  void finish();

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t used = 0;
  };
  void next_block(size_t bytes);
  void hand_over();
  void write_blocks();
  void stop();

  Output& out_;
  const size_t most_blocks_;
  size_t blocks_ = 0;  // allocated so far: a short output needs one
  Block current_;
  char* at_ = nullptr;
  char* end_ = nullptr;

  std::mutex mutex_;
  std::condition_variable filled_, emptied_;
  std::deque<Block> full_;   // waiting to be written, in order
  std::vector<Block> free_;  // written, to be filled again
  std::exception_ptr error_;
  bool stopping_ = false;
  bool dropping_ = false;
  std::thread writer_;  // started at the first full block
};

}  // namespace ombrel::profile
