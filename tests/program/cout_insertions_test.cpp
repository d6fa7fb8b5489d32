// Each single insertion into std::cout must come out whole even when other
// threads insert at the same moment: the report lines rely on it, since no
// lock spans a line. The helper program hammers std::cout from eight threads;
// its output must be a sequence of whole insertions.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

#include "subprocess.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 2000;
constexpr int kLongRounds = (kRounds + 63) / 64;

struct Counts {
  std::array<int, kThreads> short_texts{}, long_texts{}, numbers{}, decimals{};
  int newlines = 0;
};

// Length of a run of `c` starting at `at`. Every insertion begins with a
// character no other thread's insertion holds, so one split by another thread
// ends its run early.
size_t run_of(const std::string& text, size_t at, char c) {
  size_t end = at;
  while (end < text.size() && text[end] == c) ++end;
  return end - at;
}

// Reads the output as whole insertions; on the first thing that is none,
// names the offset and shows what stands there.
testing::AssertionResult read_insertions(const std::string& text, Counts& counts) {
  size_t at = 0;
  const auto whole = [&](size_t length) {
    at += length;
    return true;
  };
  const auto text_token = [&](char open, char close, size_t length, std::array<int, kThreads>& count) {
    if (at + 1 >= text.size()) return false;
    const char letter = text[at + 1];
    if (letter < 'a' || letter >= 'a' + kThreads) return false;
    if (run_of(text, at + 1, letter) != length || at + 1 + length >= text.size() ||
        text[at + 1 + length] != close || text[at] != open) {
      return false;
    }
    ++count[letter - 'a'];
    return whole(length + 2);
  };
  const auto number = [&] {
    if (at + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at + 1]))) return false;
    const char digit = text[at + 1];
    // The same thread's decimal may follow at once, with the same digit.
    if (digit == '0' || digit > '0' + kThreads || run_of(text, at + 1, digit) < 9) return false;
    ++counts.numbers[digit - '1'];
    return whole(10);
  };
  const auto decimal = [&] {
    const char digit = text[at];
    if (digit == '0' || digit > '0' + kThreads || run_of(text, at, digit) != 8) return false;
    if (at + 8 >= text.size() || text[at + 8] != '.' || run_of(text, at + 9, digit) < 6) return false;
    ++counts.decimals[digit - '1'];
    return whole(15);
  };
  while (at < text.size()) {
    const char c = text[at];
    bool ok = false;
    if (c == '[') ok = text_token('[', ']', 300, counts.short_texts);
    else if (c == '{') ok = text_token('{', '}', 9000, counts.long_texts);
    else if (c == '-') ok = number();
    else if (std::isdigit(static_cast<unsigned char>(c))) ok = decimal();
    else if (c == '\n') ok = (++counts.newlines, whole(1));
    if (!ok) {
      return testing::AssertionFailure() << "no whole insertion at offset " << at << ": \""
                                         << text.substr(at > 40 ? at - 40 : 0, 120) << "\"";
    }
  }
  return testing::AssertionSuccess();
}

TEST(CoutInsertions, AreNeverSplitByAnotherThread) {
  const auto result = testing_support::run({.argv = {COUT_INSERTIONS}});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  Counts counts;
  ASSERT_TRUE(read_insertions(result.out, counts));
  // And nothing was lost or doubled on the way.
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(counts.short_texts[t], kRounds);
    EXPECT_EQ(counts.numbers[t], kRounds);
    EXPECT_EQ(counts.decimals[t], kRounds);
    EXPECT_EQ(counts.long_texts[t], kLongRounds);
  }
  EXPECT_EQ(counts.newlines, kThreads * kRounds);
}

}  // namespace
