// The program's two failure paths, through the fault-injecting kernel layer:
// a worker thread that cannot be created ends the process at once with the
// status naming that worker, and a failed frequency query ends it through
// std::terminate. Either way the process is cut off while other workers may
// be running, so what they printed is any beginning of their lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "program_cases.h"
#include "report_lines.h"
#include "subprocess.h"

namespace {

using testing_support::Ending;
using testing_support::FailurePathCase;
using testing_support::kAllCreated;
using testing_support::kFailurePathCaseCount;
using testing_support::kFailurePathCases;
using testing_support::parse_partial_report_output;
using testing_support::read_file;
using testing_support::run;
using testing_support::TemporaryFolder;

class FailurePaths : public ::testing::TestWithParam<FailurePathCase> {};

TEST_P(FailurePaths, EndTheProcessAsTheWorkerTableSays) {
  const FailurePathCase& c = GetParam();
  TemporaryFolder folder;
  const std::string log = folder.file("created.log");
  testing_support::RunOptions options{.argv = {THREEWORKERS_FAULT}, .working_directory = folder.path()};
  options.environment_additions = {"PLATFORM_FAKE_LOG=" + log};
  if (*c.fault != '\0') options.environment_additions.push_back(std::string("PLATFORM_FAKE_FAIL=") + c.fault);
  const auto result = run(options);
  ASSERT_FALSE(result.timed_out) << result.describe();

  if (c.ending == Ending::Exits) {
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_status, c.exit_status) << result.describe();
    // ExitProcess prints nothing of its own.
    EXPECT_EQ(result.err, "");
  } else {
    ASSERT_FALSE(result.exited) << result.describe();
    EXPECT_EQ(result.signal, SIGABRT) << result.describe();
    // The default terminate handler names what was thrown: a plain C string.
    EXPECT_NE(result.err.find("terminate called after throwing an instance of 'char const*'"), std::string::npos)
        << result.err;
  }

  const auto parsed = parse_partial_report_output(result.out, c.may_print, [&](const auto& p) {
    for (int w = 0; w < 3; ++w) {
      const auto& report = p.workers[w];
      if ((c.must_print >> w & 1) && !report.present) return false;
      // Nothing else touches the data file, so any sum printed is the normal one.
      if (report.pieces >= 3 && report.sum != (w == 2 ? 0 : 999000)) return false;
    }
    return true;
  });
  EXPECT_TRUE(parsed) << "not the beginnings of the lines of the workers allowed to print:\n" << result.out;

  const std::string created = std::filesystem::exists(log) ? read_file(log) : "";
  if (c.created) {
    EXPECT_EQ(created, c.created);
  } else {
    // Workers are created in order, each before the next; the failing worker
    // runs at once and may abort before its own creation is logged, but the
    // one before it was logged before it was made.
    EXPECT_EQ(std::string(kAllCreated).compare(0, created.size(), created), 0) << created;
    if (c.failing_worker > 1) {
      EXPECT_NE(created.find("created " + std::to_string(c.failing_worker - 1) + "\n"), std::string::npos) << created;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FailurePaths,
                         ::testing::ValuesIn(kFailurePathCases, kFailurePathCases + kFailurePathCaseCount),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
