// The failure paths under Wine, through the Windows fault seam
// (platform/windows/fake_kernel.cpp): a worker thread that cannot be created
// ends the process at once with ExitProcess(-1, -2 or -3), which the parent
// sees as the low 8 bits, 255, 254, 253; a failed frequency query ends it
// through std::terminate and abort, status 3 under msvcrt. The seam logs each
// thread before it runs, so the creation log is exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "program_cases.h"
#include "report_lines.h"
#include "subprocess.h"
#include "wine_run.h"

namespace {

using testing_support::Ending;
using testing_support::FailurePathCase;
using testing_support::kAllCreated;
using testing_support::kFailurePathCaseCount;
using testing_support::kFailurePathCases;
using testing_support::parse_partial_report_output;
using testing_support::read_file;
using testing_support::TemporaryFolder;

constexpr int kAbortStatus = 3;

class WindowsFailurePaths : public ::testing::TestWithParam<FailurePathCase> {};

TEST_P(WindowsFailurePaths, EndTheProcessAsTheWorkerTableSays) {
  const FailurePathCase& c = GetParam();
  TemporaryFolder folder;
  windows_tests::WineRun run{.program = "threeworkers-fault.exe", .working_directory = folder.path()};
  // A relative name: the seam opens it in the working folder.
  run.environment = {"PLATFORM_FAKE_LOG=created.log"};
  if (*c.fault != '\0') run.environment.push_back(std::string("PLATFORM_FAKE_FAIL=") + c.fault);
  // Wine 8 itself sometimes fails while a process ends with other threads
  // still running: the Wine process dies of SIGSEGV, or its client writes
  // "wine client error" lines. Such a run says nothing about the program, so
  // it is run again, up to three times in all.
  auto result = windows_tests::run_under_wine(run);
  for (int attempt = 1; attempt < 3 && !result.timed_out &&
                        (!result.exited || result.err.find("wine client error") != std::string::npos);
       ++attempt) {
    std::filesystem::remove(folder.file("created.log"));
    result = windows_tests::run_under_wine(run);
  }
  ASSERT_FALSE(result.timed_out) << result.describe();
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exit_status, c.ending == Ending::Terminates ? kAbortStatus : c.exit_status) << result.describe();
  if (c.ending == Ending::Terminates) {
    // The default terminate handler names what was thrown: a plain C string.
    EXPECT_NE(result.err.find("terminate called after throwing an instance of 'char const*'"), std::string::npos)
        << result.err;
  } else {
    EXPECT_EQ(windows_tests::program_stderr(result.err), "");
  }

  const auto text = windows_tests::console_text(result.out);
  ASSERT_TRUE(text) << "a line end other than \"\\r\\n\":\n" << testing::PrintToString(result.out);
  const auto parsed = parse_partial_report_output(*text, c.may_print, [&](const auto& p) {
    for (int w = 0; w < 3; ++w) {
      const auto& report = p.workers[w];
      if ((c.must_print >> w & 1) && !report.present) return false;
      if (report.pieces >= 3 && report.sum != (w == 2 ? 0 : 999000)) return false;
    }
    return true;
  });
  EXPECT_TRUE(parsed) << "not the beginnings of the lines of the workers allowed to print:\n" << result.out;

  const std::string log = folder.file("created.log");
  const std::string created = std::filesystem::exists(log) ? read_file(log) : "";
  if (c.created) {
    EXPECT_EQ(created, c.created);
  } else {
    // The failing worker ends the process, perhaps before the next one is made.
    EXPECT_EQ(std::string(kAllCreated).compare(0, created.size(), created), 0) << created;
    EXPECT_NE(created.find("created " + std::to_string(c.failing_worker) + "\n"), std::string::npos) << created;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, WindowsFailurePaths,
                         ::testing::ValuesIn(kFailurePathCases, kFailurePathCases + kFailurePathCaseCount),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
