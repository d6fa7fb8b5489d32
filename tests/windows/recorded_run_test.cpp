// One recorded run of threeworkers.exe under Wine, shared by the tests here,
// read as the Linux end-to-end tests read theirs (recorded_run_checks.h):
// the sequence check accepts it, each worker's routine comes first on its
// thread, and DoWork_with_Files is entered 1000 times with its million write
// and million flush brackets, through the stream's import slots.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "recorded_run_checks.h"
#include "subprocess.h"
#include "wine_run.h"

namespace {

using windows_tests::build_file;

class WindowsRecordedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The header names the exe by its Windows path (Z:\...).
    recording_ = new endtoend::SharedRecording(
        [](const std::string& folder, const std::string&) {
          // The trace path as the program sees it, from its working folder.
          return windows_tests::run_under_wine(
              {.program = "threeworkers.exe", .working_directory = folder, .environment = {"OMBREL_OUTPUT=run.trace"}});
        },
        build_file("threeworkers.exe"));
  }
  static void TearDownTestSuite() {
    delete recording_;
    recording_ = nullptr;
  }
  void SetUp() override { recording_->assert_ready(); }
  static const endtoend::NamedTrace& trace() { return recording_->trace(); }

  static inline endtoend::SharedRecording* recording_ = nullptr;
};

// Unlike on Linux, the static objects' destructors after wmain have probes
// (mingw registers them as __tcf_0 with atexit), and the last of them
// leaves by a tail jump to std::ios_base::Init::~Init(): the trace ends
// while that runs, the one thing open on the main thread.
TEST_F(WindowsRecordedRun, TheSequenceCheckFindsNoViolationAndOnlyTheLastDestructorOpen) {
  const auto check = testing_support::run({.argv = {OMBREL_TOOL, "check", recording_->path()}});
  EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
  EXPECT_NE(check.out.find("violations: 0\n"), std::string::npos) << check.out;

  std::set<std::uint32_t> workers;
  for (int worker = 1; worker <= 3; ++worker) workers.insert(endtoend::worker_thread(trace(), worker).tid);
  static const std::regex line(R"(thread #\d+ \(tid (\d+)\)[^:]*: \d+ events, (\d+) open at the end)");
  int threads = 0;
  for (auto it = std::sregex_iterator(check.out.begin(), check.out.end(), line); it != std::sregex_iterator(); ++it) {
    ++threads;
    const auto tid = static_cast<std::uint32_t>(std::stoul((*it)[1]));
    EXPECT_EQ((*it)[2], workers.count(tid) ? "0" : "1") << (*it)[0];
  }
  EXPECT_EQ(threads, 4) << check.out;
  for (const auto& thread : trace().trace().threads()) {
    if (workers.count(thread.tid)) continue;
    const auto events = trace().events(thread);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(trace().describe(events.back()), "tail __tcf_0 -> std::ios_base::Init::~Init()");
  }
}

TEST_F(WindowsRecordedRun, EachWorkerThreadBeginsWithItsRoutineAndEndsLeavingIt) {
  ASSERT_EQ(trace().trace().threads().size(), 4u);
  // On Windows a thread id is no process id: the main thread is the one
  // thread left, and it enters wmain.
  EXPECT_EQ(endtoend::expect_workers_begin_with_their_routines(trace(), "wmain").size(), 1u);
}

TEST_F(WindowsRecordedRun, DoWorkWithFilesIsEnteredOnlyOnWorker2AThousandTimes) {
  endtoend::expect_do_work_entered_on_worker_2_only(trace());
}

TEST_F(WindowsRecordedRun, EveryWriteStepIsABracketAroundWriteThenOneAroundFlush) {
  endtoend::expect_write_then_flush_brackets(trace());
}

}  // namespace
