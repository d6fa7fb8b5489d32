// The writing thread of the streamed exports: every byte in order however
// the maker cuts them, and a failing output stops the maker.
#include "block_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using ombrel::profile::BlockWriter;
using ombrel::profile::Error;
using ombrel::profile::Output;
using ombrel::profile::StringOutput;

constexpr size_t kBlock = BlockWriter::kBlockBytes;

// Fails at the write that would take it past `limit` bytes, as a full disk does.
struct FullOutput : Output {
  explicit FullOutput(size_t room) : limit(room) {}
  void write(std::string_view bytes) override {
    if (taken + bytes.size() > limit) throw Error("cannot write 'out': No space left on device");
    taken += bytes.size();
  }
  const size_t limit;
  size_t taken = 0;
};

TEST(BlockWriter, EveryByteArrivesInOrderHoweverThePiecesAreCut) {
  // Pieces through room() and through append(), of sizes that end a block
  // exactly, leave a byte, and span several blocks; more in all than the
  // blocks that go round, so each is filled again.
  const size_t sizes[] = {1, 7, 4096, kBlock - 1, kBlock, 1, 3 * kBlock + 5, kBlock / 2 + 1, 13};
  StringOutput out;
  std::string expected;
  unsigned char next = 0;
  auto piece = [&](size_t n) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(next++ % 251);
    expected += text;
    return text;
  };
  {
    BlockWriter writer(out, 3);
    for (int round = 0; round < 3; ++round) {
      for (const size_t n : sizes) {
        const std::string text = piece(n);
        if (n <= kBlock && round != 1) {
          char* at = writer.room(n);
          std::memcpy(at, text.data(), n);
          writer.done(at + n);
        } else {
          writer.append(text);
        }
      }
    }
    writer.finish();
  }
  ASSERT_EQ(out.text.size(), expected.size());
  EXPECT_TRUE(out.text == expected) << "the bytes differ from byte "
                                    << std::mismatch(expected.begin(), expected.end(), out.text.begin()).first -
                                           expected.begin();
}

TEST(BlockWriter, AFailedWriteReachesTheMakerAndFinish) {
  struct Case {
    size_t limit;   // where the output fails
    size_t blocks;  // whole blocks made before finish()
    bool maker_stopped;
  };
  const Case cases[] = {
      {0, 40, true},              // the first write fails: the maker hears of it while making
      {kBlock * 40, 40, false},   // the tail that finish() hands over fails: only finish() can say so
      {kBlock / 2, 0, false},     // all of it in one block, written by finish() itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    FullOutput out(c.limit);
    BlockWriter writer(out);
    bool stopped = false;
    try {
      for (size_t i = 0; i < c.blocks; ++i) writer.append(std::string(kBlock, 'x'));
      writer.append("tail");
      if (c.blocks == 0) writer.append(std::string(kBlock / 2, 'x'));
    } catch (const Error&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, c.maker_stopped);
    EXPECT_THROW(writer.finish(), Error);
  }
}

TEST(BlockWriter, AbandonedItDropsWhatWasNotWrittenYet) {
  // A slow output and blocks queued behind it: a maker that fails does not
  // wait for them all to be written.
  struct SlowOutput : Output {
    void write(std::string_view) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++writes;
    }
    std::atomic<int> writes{0};
  } out;
  {
    BlockWriter writer(out, 4);
    for (int i = 0; i < 3; ++i) writer.append(std::string(kBlock, 'x'));
    writer.append("x");  // hands the third block over
  }
  EXPECT_LE(out.writes, 1);
}

}  // namespace
