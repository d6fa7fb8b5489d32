// Each worker's printed time, from counter readings the test kernel layer
// stands in for: the quotient must be the double one on every target, the
// i386 build's included, where x87 arithmetic would round it twice.
#include <gtest/gtest.h>

#include <string>

#include "elapsed_time_cases.h"
#include "report_lines.h"
#include "subprocess.h"

namespace {

using testing_support::ElapsedTimeCase;
using testing_support::kElapsedTimeCases;

class ElapsedTime : public ::testing::TestWithParam<ElapsedTimeCase> {};

TEST_P(ElapsedTime, EveryWorkerPrintsTheDoubleQuotient) {
  const ElapsedTimeCase& c = GetParam();
  testing_support::TemporaryFolder folder;
  testing_support::RunOptions options{.argv = {THREEWORKERS_FAULT}, .working_directory = folder.path()};
  options.environment_additions = {testing_support::fake_counter_setting(c)};
  const auto result = testing_support::run(options);
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  const auto parsed = testing_support::parse_report_output(result.out);
  ASSERT_TRUE(parsed) << result.out;
  for (int w = 0; w < 3; ++w) {
    SCOPED_TRACE("worker " + std::to_string(w + 1));
    EXPECT_EQ(parsed->workers[w].time, c.printed);
  }
}

INSTANTIATE_TEST_SUITE_P(Readings, ElapsedTime, ::testing::ValuesIn(kElapsedTimeCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
