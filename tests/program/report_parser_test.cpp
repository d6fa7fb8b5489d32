// The report reader must accept every legitimate interleaving of the three
// lines and reject anything else, or the end-to-end tests prove nothing.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "report_lines.h"

namespace {

using testing_support::parse_partial_report_output;
using testing_support::parse_report_output;

// Results are indexed by worker number less one, not by the order of the lines: worker 3 prints
// first here and is still read from workers[2].
TEST(ReportParser, ReadsThreeContiguousLinesInAnyOrder) {
  const auto parsed = parse_report_output(
      "\nThread_no_3: Sum=0\tT3 Time: 0.000000\n"
      "\nThread_no_1: Sum=999000\tT1 Time: 0.008927\n"
      "\nThread_no_2: Sum=999000\tT2 Time: 12.500000\n");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->interleaved);
  EXPECT_EQ(parsed->workers[0].sum, 999000);
  // The time is kept as text, so the comparison covers its six decimals exactly.
  EXPECT_EQ(parsed->workers[1].time, "12.500000");
  EXPECT_EQ(parsed->workers[2].sum, 0);
}

TEST(ReportParser, AttributesPiecesOfInterleavedLines) {
  // Worker 3's whole line lands between worker 1's sum and its time label, and
  // its sum 0 directly follows worker 1's 999000.
  const std::string text =
      "\nThread_no_1: Sum=\nThread_no_3: Sum=9990000\tT3 Time: 0.000001\n\tT1 Time: 0.010000\n"
      "\nThread_no_2: Sum=999000\tT2 Time: 1.000000\n";
  // The run 9990000 can be cut in several places, for instance into 99 and 90000. This predicate
  // settles on 999000 for worker 1 and 0 for worker 3.
  const auto expected_sums = [](const testing_support::ParsedOutput& p) {
    return p.workers[0].sum == 999000 && p.workers[1].sum == 999000 && p.workers[2].sum == 0;
  };
  const auto parsed = parse_report_output(text, 7, expected_sums);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->interleaved);
  EXPECT_EQ(parsed->workers[0].time, "0.010000");
  EXPECT_EQ(parsed->workers[2].time, "0.000001");
  // No attribution gives worker 3 a sum of 1.
  EXPECT_FALSE(parse_report_output(text, 7, [](const auto& p) { return p.workers[2].sum == 1; }));
}

TEST(ReportParser, RejectsMalformedOutput) {
  const char* bad[] = {
      "",
      "\nThread_no_1: Sum=999000\tT1 Time: 0.01\n\nThread_no_2: Sum=1\tT2 Time: 1.000000\n"
      "\nThread_no_3: Sum=0\tT3 Time: 0.000000\n",                                  // five decimals
      "Thread_no_1: Sum=999000\tT1 Time: 0.010000\n\nThread_no_2: Sum=1\tT2 Time: 1.000000\n"
      "\nThread_no_3: Sum=0\tT3 Time: 0.000000\n",                                  // no empty line
      "\nThread_no_1: Sum=999000\tT1 Time: 1e-05\n\nThread_no_2: Sum=1\tT2 Time: 1.000000\n"
      "\nThread_no_3: Sum=0\tT3 Time: 0.000000\n",                                  // exponent
      "\nThread_no_1: Sum=999000\tT2 Time: 0.100000\n\nThread_no_2: Sum=1\tT1 Time: 1.000000\n"
      "\nThread_no_3: Sum=0\tT3 Time: 0.000000\n",                                  // labels swapped
      "\nThread_no_1: Sum=999000\tT1 Time: 0.100000\n\nThread_no_3: Sum=0\tT3 Time: 0.000000\n",
  };
  // The mask is left at its default, which expects all three workers; that is why the empty text
  // and the last entry, which lacks worker 2, are rejected.
  for (const char* text : bad) EXPECT_FALSE(parse_report_output(text)) << text;
}

// Bit 0 of the mask stands for worker 1, so 0b011 expects workers 1 and 2, and a missing worker 3
// is an error only under 0b111.
TEST(ReportParser, ExpectsOnlyTheWorkersNamed) {
  const std::string two = "\nThread_no_1: Sum=1\tT1 Time: 0.100000\n\nThread_no_2: Sum=2\tT2 Time: 0.200000\n";
  EXPECT_TRUE(parse_report_output(two, 0b011));
  EXPECT_FALSE(parse_report_output(two, 0b111));
  // With no worker expected, empty text is the complete output.
  EXPECT_TRUE(parse_report_output("", 0));
}

// A process cut off while its workers ran leaves the beginnings of their
// lines, possibly interleaved and ending inside a piece.
struct PartialCase {
  const char* name;
  const char* text;
  // One bit per worker, as in the full parser's mask, but an allowed worker may be absent:
  // CutInsideTheSumLabel allows worker 1 and has nothing from it.
  unsigned allowed;
  bool parses;
  // Complete pieces per worker, out of six: two up to and including "Sum=", then the sum, the time
  // label, and two for the time and the line's end. A piece cut short is not counted, so a text
  // ending in "Time: 0.00" gives 4.
  std::array<int, 3> pieces;  // when it parses
};

// Googletest calls this to show a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialReportParser : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialReportParser, AcceptsExactlyTheBeginningsOfAllowedLines) {
  const PartialCase& c = GetParam();
  const auto parsed = parse_partial_report_output(c.text, c.allowed);
  ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
  // Rejected cases end here; their pieces are left empty and never compared.
  if (!parsed) return;
  for (int w = 0; w < 3; ++w) {
    SCOPED_TRACE("worker " + std::to_string(w + 1));
    EXPECT_EQ(parsed->workers[w].pieces, c.pieces[w]);
    // A worker counts as present only once its whole line has been read.
    EXPECT_EQ(parsed->workers[w].present, c.pieces[w] == 6);
  }
}

// In TwoLinesInterleavedAndCut the digits 999000999000 divide into a sum for each worker. Worker 2
// then finishes its line with 6 pieces, while worker 1 stops inside its time label with 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialReportParser,
    ::testing::Values(
        PartialCase{"Nothing", "", 0, true, {0, 0, 0}},
        PartialCase{"WholeLine", "\nThread_no_1: Sum=999000\tT1 Time: 0.008927\n", 0b001, true, {6, 0, 0}},
        PartialCase{"CutInsideTheSumLabel", "\nThread_no_2: Su", 0b011, true, {0, 1, 0}},
        PartialCase{"CutInsideTheTime", "\nThread_no_1: Sum=999000\tT1 Time: 0.00", 0b001, true, {4, 0, 0}},
        PartialCase{"TwoLinesInterleavedAndCut",
                    "\nThread_no_1: Sum=\nThread_no_2: Sum=999000999000\tT2 Time: 1.000000\n\tT1 Ti", 0b011, true,
                    {3, 6, 0}},
        PartialCase{"LineOfAWorkerNotAllowed", "\nThread_no_3: Sum=0\tT3 Time: 0.000000\n", 0b011, false, {}},
        PartialCase{"BeginningOfAWorkerNotAllowed", "\nThread_no_3: S", 0b011, false, {}},
        PartialCase{"ALoneNewlineWithNoWorkerAllowed", "\n", 0, false, {}},
        PartialCase{"MisspeltLabel", "\nThread_no_1: Sun=", 0b111, false, {}},
        PartialCase{"SevenDecimals", "\nThread_no_1: Sum=1\tT1 Time: 0.0000001", 0b001, false, {}},
        PartialCase{"MissingLeadingNewline", "Thread_no_1: Sum=1", 0b001, false, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(PartialReportParser, ReadsTheSumOfACompleteSumPiece) {
  // "99" at the very end may be a whole sum or the start of a longer one.
  const std::string text = "\nThread_no_1: Sum=99";
  EXPECT_TRUE(parse_partial_report_output(text, 0b001, [](const auto& p) { return p.workers[0].sum == 99; }));
  // The same text read the other way: the sum piece is still open, so only the two pieces before
  // it count and the sum stays 0.
  const auto cut = parse_partial_report_output(text, 0b001, [](const auto& p) { return p.workers[0].pieces == 2; });
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->workers[0].sum, 0);
}

}  // namespace
