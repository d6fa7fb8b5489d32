// The report reader must accept every legitimate interleaving of the three
// lines and reject anything else, or the end-to-end tests prove nothing.
#include <gtest/gtest.h>

#include "report_lines.h"

namespace {

using testing_support::parse_report_output;

TEST(ReportParser, ReadsThreeContiguousLinesInAnyOrder) {
  const auto parsed = parse_report_output(
      "\nThread_no_3: Sum=0\tT3 Time: 0.000000\n"
      "\nThread_no_1: Sum=999000\tT1 Time: 0.008927\n"
      "\nThread_no_2: Sum=999000\tT2 Time: 12.500000\n");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->interleaved);
  EXPECT_EQ(parsed->workers[0].sum, 999000);
  EXPECT_EQ(parsed->workers[1].time, "12.500000");
  EXPECT_EQ(parsed->workers[2].sum, 0);
}

TEST(ReportParser, AttributesPiecesOfInterleavedLines) {
  // Worker 3's whole line lands between worker 1's sum and its time label, and
  // its sum 0 directly follows worker 1's 999000.
  const std::string text =
      "\nThread_no_1: Sum=\nThread_no_3: Sum=9990000\tT3 Time: 0.000001\n\tT1 Time: 0.010000\n"
      "\nThread_no_2: Sum=999000\tT2 Time: 1.000000\n";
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
  for (const char* text : bad) EXPECT_FALSE(parse_report_output(text)) << text;
}

TEST(ReportParser, ExpectsOnlyTheWorkersNamed) {
  const std::string two = "\nThread_no_1: Sum=1\tT1 Time: 0.100000\n\nThread_no_2: Sum=2\tT2 Time: 0.200000\n";
  EXPECT_TRUE(parse_report_output(two, 0b011));
  EXPECT_FALSE(parse_report_output(two, 0b111));
  EXPECT_TRUE(parse_report_output("", 0));
}

}  // namespace
