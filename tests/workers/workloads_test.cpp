// The workloads on their own: the sort's result, the sums, and the data file
// byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "subprocess.h"
#include "workers/timed_frame.h"
#include "workers/workloads.h"

namespace {

using testing_support::read_file;
using testing_support::TemporaryFolder;

TEST(SortWorkload, OneRepetitionLeavesTheArrayDescendingWithTheLargestFirst) {
  int array[workers::kSortElements];
  for (int& element : array) element = -7;  // left over from a previous repetition
  EXPECT_EQ(workers::fill_and_sort(array), 999);
  // Checks each position, not just the order, so a lost or doubled value fails too.
  for (int k = 0; k < workers::kSortElements; ++k) ASSERT_EQ(array[k], 999 - k) << "element " << k;
  // The fill happens again on an already sorted array.
  EXPECT_EQ(workers::fill_and_sort(array), 999);
  EXPECT_EQ(array[999], 0);
}

// 999000 is 1000 repetitions of 999 each.
TEST(SortWorkload, SumIs999PerRepetition) { EXPECT_EQ(workers::sort_workload(), 999000); }

// Plain signed overflow is undefined in C++, so the wrap has to come from the helper, not from `+`
// on two ints.
TEST(FileWorkload, AdditionWrapsAsTwosComplement) {
  EXPECT_EQ(workers::wrapping_add(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(workers::wrapping_add(INT32_MIN, -1), INT32_MAX);
  EXPECT_EQ(workers::wrapping_add(-5, 3), -2);
}

// The arguments are start, end and ticks per second: (4 - 10) / 2 is -3, so an end before the
// start stays negative and is not clamped.
TEST(TimedFrame, ElapsedSecondsIsASignedFullWidthDifference) {
  EXPECT_DOUBLE_EQ(workers::elapsed_seconds(100, 1'000'000'100, 1'000'000'000), 1.0);
  EXPECT_DOUBLE_EQ(workers::elapsed_seconds(10, 4, 2), -3.0);
  // A counter that wrapped around still yields the small positive difference.
  EXPECT_DOUBLE_EQ(workers::elapsed_seconds(INT64_MAX, INT64_MIN, 1), 1.0);
}

// The workload writes to a fixed relative name, so each test runs inside its own temporary folder.
// `TearDown` goes back before `folder_` is destroyed, so the process does not stand in a folder
// being removed.
class DataFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_), 0); }
  std::string data() const { return read_file(folder_.file("DoWork_with_Files.bin")); }

  TemporaryFolder folder_;
  char previous_[4096];
};

TEST_F(DataFile, RoundTripWritesTheValuesLittleEndianAndReturnsTheLastOne) {
  EXPECT_EQ(DoWork_with_Files(), 999);
  const std::string bytes = data();
  ASSERT_EQ(bytes.size(), 4000u);
  for (std::uint32_t k = 0; k < 1000; ++k) {
    // Read as unsigned char, since a signed 0xE7 would extend its sign into the upper bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * k;
    const std::uint32_t value = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    ASSERT_EQ(value, k) << "at offset " << 4 * k;
  }
  // The explicit length 4 is needed: without it the string would stop at the first zero byte.
  EXPECT_EQ(bytes.substr(3996), std::string("\xE7\x03\x00\x00", 4));
}

// The values 10, 13 and 26 are line feed, carriage return and Ctrl-Z, which a Windows text-mode
// stream can translate or take for the end of the file.
TEST_F(DataFile, LineEndAndEndOfFileBytesAreStoredUntranslated) {
  DoWork_with_Files();
  const std::string bytes = data();
  ASSERT_EQ(bytes.size(), 4000u);
  EXPECT_EQ(bytes.substr(4 * 10, 4), std::string("\x0A\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(4 * 13, 4), std::string("\x0D\x00\x00\x00", 4));
  EXPECT_EQ(bytes.substr(4 * 26, 4), std::string("\x1A\x00\x00\x00", 4));
}

TEST_F(DataFile, AnExistingWritableFileIsTruncatedAndRewritten) {
  // 9000 bytes is longer than the result, so a file opened without truncation would keep its tail
  // and fail the size check.
  testing_support::write_file(folder_.file("DoWork_with_Files.bin"), std::string(9000, 'x'));
  EXPECT_EQ(DoWork_with_Files(), 999);
  EXPECT_EQ(data().size(), 4000u);
}

TEST_F(DataFile, TheFileWorkloadSumsThousandRoundTrips) { EXPECT_EQ(workers::file_workload(), 999000); }

}  // namespace
