/*
 * Passes filled blocks from the thread making bytes to a writing thread and takes them back for
 * reuse. A full block goes through hand_over() into full_, write_blocks() writes it and returns it
 * by free_, and next_block() picks it up again. The mutex guards both queues, the flags and the
 * error, while the block being filled belongs to the maker alone. finish() must come before
 * destruction for the queued bytes to be sure of being written.
 */
#include "block_writer.h"

#include <algorithm>
#include <cstring>

namespace ombrel::profile {

// A request for 0 or 1 becomes 2, so that one block can be filled while another is written.
BlockWriter::BlockWriter(Output& out, size_t blocks) : out_(out), most_blocks_(std::max<size_t>(blocks, 2)) {
  current_.bytes = std::make_unique<char[]>(kBlockBytes);
  blocks_ = 1;
  at_ = current_.bytes.get();
  end_ = at_ + kBlockBytes;
}

BlockWriter::~BlockWriter() {
  {
    std::lock_guard lock(mutex_);
    dropping_ = true;
  }
  stop();
}

void BlockWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  filled_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void BlockWriter::write_blocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    filled_.wait(lock, [&] { return stopping_ || !full_.empty(); });
    // Stopping alone does not end the loop: blocks still queued are taken first.
    if (full_.empty()) return;
    Block block = std::move(full_.front());
    full_.pop_front();
    const bool write = !error_ && !dropping_;
    lock.unlock();
    std::exception_ptr error;
    if (write) {
      try {
        out_.write({block.bytes.get(), block.used});
      } catch (...) {
        error = std::current_exception();
      }
    }
    lock.lock();
    if (error) error_ = error;
    // The block comes back even after a failed or skipped write; otherwise a maker waiting in
    // next_block() might never wake.
    free_.push_back(std::move(block));
    emptied_.notify_one();
  }
}

void BlockWriter::hand_over() {
  current_.used = static_cast<size_t>(at_ - current_.bytes.get());
  if (current_.used == 0) return;
  if (!writer_.joinable()) writer_ = std::thread(&BlockWriter::write_blocks, this);
  {
    std::lock_guard lock(mutex_);
    full_.push_back(std::move(current_));
  }
  filled_.notify_one();
  current_ = Block{};
  at_ = end_ = nullptr;
}

void BlockWriter::next_block(size_t bytes) {
  if (bytes > kBlockBytes) throw std::length_error("BlockWriter::room: more than a block");
  hand_over();
  std::unique_lock lock(mutex_);
  // With the default of 4, three more blocks are allocated as needed; after that the maker waits
  // for a written one.
  if (free_.empty() && blocks_ < most_blocks_) {
    ++blocks_;
    current_.bytes = std::make_unique<char[]>(kBlockBytes);
  } else {
    emptied_.wait(lock, [&] { return !free_.empty(); });
    current_ = std::move(free_.back());
    free_.pop_back();
  }
  if (error_) {
    // Kept for finish() too: the maker may go on to it after catching.
    const std::exception_ptr error = error_;
    lock.unlock();
    std::rethrow_exception(error);
  }
  lock.unlock();
  at_ = current_.bytes.get();
  end_ = at_ + kBlockBytes;
}

void BlockWriter::append(std::string_view bytes) {
  while (!bytes.empty()) {
    char* at = room(1);  // a whole free block when the last one is full
    const size_t n = std::min(bytes.size(), static_cast<size_t>(end_ - at));
    std::memcpy(at, bytes.data(), n);
    done(at + n);
    bytes.remove_prefix(n);
  }
}

void BlockWriter::finish() {
  if (!writer_.joinable()) {
    // Everything fits one block: no thread was needed.
    const size_t used = static_cast<size_t>(at_ - current_.bytes.get());
    if (used) out_.write({current_.bytes.get(), used});
    at_ = current_.bytes.get();
    return;
  }
  hand_over();
  stop();
  // No lock is needed here, since stop() has joined the writing thread.
  if (error_) std::rethrow_exception(error_);
}

}  // namespace ombrel::profile
