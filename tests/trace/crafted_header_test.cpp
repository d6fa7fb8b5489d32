// Crafted headers: the reader refuses each where it is wrong, and every
// command that reads a trace says so in one line instead of crashing.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "crafted_headers.h"
#include "subprocess.h"
#include "trace/reader.h"

namespace trace_testing {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// CraftedHeader. Without it a failing case would be described by the raw bytes of the struct.
void PrintTo(const CraftedHeader& header, std::ostream* out) { *out << header.name; }
}  // namespace trace_testing

namespace {

using ombrel::trace::Trace;
using ombrel::trace::TraceError;
using testing_support::TemporaryFolder;
using trace_testing::CraftedHeader;
using trace_testing::TraceBuilder;

class CraftedHeaderTest : public ::testing::TestWithParam<CraftedHeader> {
 protected:
  // The caller passes the builder in because it needs it again afterwards: a case's offset
  // function asks the same builder where its chunk or its end lies. Call this before offset(),
  // since it is make() that adds the sections and chunks. The corruption goes into the returned
  // bytes, not into the builder.
  std::string write(TraceBuilder& builder) {
    testing_support::write_file(folder_.file("t.trace"), GetParam().make(builder));
    return folder_.file("t.trace");
  }
  TemporaryFolder folder_;
};

TEST_P(CraftedHeaderTest, IsRefusedWhereItIsWrong) {
  TraceBuilder builder;
  const std::string path = write(builder);
  const std::uint64_t where = GetParam().offset(builder);
  try {
    const auto trace = Trace::open(path);
    FAIL() << "opened without complaint";
  } catch (const TraceError& error) {
    // The offset is compared exactly, but the cause only as a part of the message, so the wording
    // around it may change.
    EXPECT_EQ(error.offset, where) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().cause), std::string::npos) << error.what();
  }
}

// Every reading command, through the real tool: a crash here was a crash of
// every reader.
TEST_P(CraftedHeaderTest, EveryReadingCommandGivesOneErrorLine) {
  TraceBuilder builder;
  const std::string path = write(builder);
  // The colon and space after the number complete the match: "at offset 16: " is not found in "at
  // offset 160: ".
  const std::string where = "at offset " + std::to_string(GetParam().offset(builder)) + ": ";
  const std::vector<std::vector<std::string>> commands = {
      {"dump", path},
      {"report", path},
      {"export", "--format", "folded", "-o", folder_.file("out.folded"), path},
      {"export", "--format", "chrome", "-o", folder_.file("out.json"), path},
  };
  for (const auto& arguments : commands) {
    // Only the export rows have more than two arguments; the format is added to their label to
    // tell the two apart.
    SCOPED_TRACE(arguments[0] + (arguments.size() > 2 ? " " + arguments[2] : ""));
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = testing_support::run({.argv = argv});
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_NE(result.exit_status, 0);
    EXPECT_EQ(result.err.rfind("ombrel: error: ", 0), 0u) << result.err;
    // The first line break must also be the last character. For empty text both sides would be the
    // largest size_t and compare equal, so the check for the "ombrel: error: " prefix above is
    // what rules that out.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_NE(result.err.find(where), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(GetParam().cause), std::string::npos) << result.err;
  }
}

// The case names become parts of test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Header, CraftedHeaderTest, ::testing::ValuesIn(trace_testing::crafted_headers()),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The limit is not off by one: as many pairs as fit before the chunk area
// open (one more is CalibrationOnePairPastTheArea).
TEST(CraftedHeaderLimits, TheMostPairsThatFitOpen) {
  namespace crafted = trace_testing::crafted;
  TemporaryFolder folder;
  TraceBuilder builder;
  builder.pair(1, 1).pair(1000, 500).chunk(0, 0, 100);
  std::string bytes = builder.bytes();
  std::uint64_t first = 0;
  std::memcpy(&first, &bytes[crafted::kCalibrationOffset], sizeof first);
  // Integer division rounds down to whole pairs: a gap of 3896 bytes at 24 bytes a pair gives 162,
  // which leaves 8 bytes unused. Only the capacity is raised; the two pairs written above remain
  // the ones that calibrate the trace.
  trace_testing::poke<std::uint32_t>(bytes, crafted::kCalibrationCapacity,
                                     static_cast<std::uint32_t>((builder.chunk_area_offset() - first) / crafted::kPair));
  testing_support::write_file(folder.file("t.trace"), bytes);
  const auto trace = Trace::open(folder.file("t.trace"));
  EXPECT_TRUE(trace.calibration().calibrated());
  EXPECT_EQ(trace.threads().size(), 1u);
}

}  // namespace
