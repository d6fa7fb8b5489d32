// A process started with a standard descriptor closed would give that number
// to the first file it opens; with descriptor 1 closed the data file would
// become standard output. The kernel layer reopens each closed one on the null
// device before the program runs. The whole program's data file cannot show a
// missing reopen reliably (the other workers' lines usually land in a round
// trip that a later one overwrites), so a probe linked to the layer reports
// the descriptors themselves.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace {

using testing_support::read_file;
using testing_support::run;
using testing_support::StdoutMode;
using testing_support::TemporaryFolder;

struct DescriptorCase {
  const char* name;
  StdoutMode stdout_mode;
  std::vector<int> also_closed;
  const char* expected;  // as the probe reports; the test runner gives 0 on /dev/null read-only
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class StandardDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(StandardDescriptors, ClosedOnesAreOnTheNullDeviceOpenOnesUntouched) {
  const DescriptorCase& c = GetParam();
  TemporaryFolder folder;
  const std::string report = folder.file("descriptors");
  const auto result = run({.argv = {STANDARD_DESCRIPTORS_PROBE, report},
                           .stdout_mode = c.stdout_mode,
                           .closed_descriptors = c.also_closed});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(read_file(report), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardDescriptors,
    ::testing::Values(
        DescriptorCase{"NoneClosed", StdoutMode::Capture, {}, "0 /dev/null r\n1 pipe w\n2 pipe w\n"},
        DescriptorCase{"OutputClosed", StdoutMode::Closed, {}, "0 /dev/null r\n1 /dev/null rw\n2 pipe w\n"},
        DescriptorCase{"InputAndOutputClosed", StdoutMode::Closed, {0}, "0 /dev/null rw\n1 /dev/null rw\n2 pipe w\n"},
        DescriptorCase{"AllThreeClosed", StdoutMode::Closed, {0, 2},
                       "0 /dev/null rw\n1 /dev/null rw\n2 /dev/null rw\n"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
