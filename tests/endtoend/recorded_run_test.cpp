// One recorded run of threeworkers, shared by every test here (a whole run
// records millions of events): the sequence check accepts it, and the events
// show each worker starting in its own routine and worker 2's file round trip
// as flushed writes through the stream, call by call.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "report_lines.h"
#include "recorded_run_checks.h"

namespace endtoend {
namespace {

using testing_support::RunResult;

class RecordedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    recording_ = new SharedRecording([](const std::string& folder, const std::string& trace) {
      return testing_support::run(
          {.argv = {THREEWORKERS}, .working_directory = folder, .environment_additions = {"OMBREL_OUTPUT=" + trace}});
    });
    path_ = recording_->path();
    recorded_ = recording_->run();
    plain_ = testing_support::run({.argv = {THREEWORKERS_PLAIN}, .working_directory = recording_->folder()});
  }
  static void TearDownTestSuite() {
    delete recording_;
    recording_ = nullptr;
  }
  void SetUp() override { recording_->assert_ready(); }

  static const NamedTrace& trace() { return recording_->trace(); }
  static std::string output_file(const std::string& name) { return recording_->folder() + "/" + name; }

  static inline SharedRecording* recording_ = nullptr;
  static inline std::string path_;
  static inline RunResult recorded_, plain_;
};

TEST_F(RecordedRun, TheSequenceCheckFindsNoViolation) {
  const auto check = run_tool({"check", path_});
  EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
  EXPECT_NE(check.out.find("violations: 0\n"), std::string::npos) << check.out;
  // A run that returns from main closes everything on every thread.
  EXPECT_FALSE(std::regex_search(check.out, std::regex(R"(events, [1-9][0-9]* open at the end)"))) << check.out;
}

// The tool decodes worker 2's chunks in parallel, ahead of the one thread
// that builds the profile: what the report and each export say must not
// depend on how many threads read, nor on which finished first.
TEST_F(RecordedRun, TheReportAndEveryExportAreTheSameOnOneThreadAndOnMany) {
  struct Command {
    const char* name;
    std::vector<std::string> arguments;  // after the trace; "OUT" stands for the output file
  };
  const Command commands[] = {
      {"report", {"--tree-depth", "40", "--top", "0"}},
      {"chrome", {"--format", "chrome", "-o", "OUT"}},
      {"folded", {"--format", "folded", "-o", "OUT"}},
      {"callgrind", {"--format", "callgrind", "-o", "OUT"}},
      {"svg", {"--format", "svg", "-o", "OUT"}},
      {"pprof", {"--format", "pprof", "-o", "OUT"}},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    std::vector<std::string> outputs;
    for (const char* jobs : {"1", "4", "9"}) {
      const std::string out = output_file(std::string(command.name) + "-" + jobs + ".out");
      std::vector<std::string> argv = {OMBREL_TOOL, std::string(command.name) == "report" ? "report" : "export", path_};
      for (const auto& argument : command.arguments) argv.push_back(argument == "OUT" ? out : argument);
      argv.insert(argv.end(), {"--jobs", jobs});
      const auto result = testing_support::run({.argv = argv});
      ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe() << result.err;
      outputs.push_back(argv[1] == "report" ? result.out : testing_support::read_file(out));
      ASSERT_FALSE(outputs.back().empty());
    }
    EXPECT_TRUE(outputs[0] == outputs[1]) << "--jobs 4 differs from --jobs 1";
    EXPECT_TRUE(outputs[0] == outputs[2]) << "--jobs 9 differs from --jobs 1";
  }
}

// Worker 1's sorts are 128,000 events of entry and exit probes, each
// costing about 9 ns, in a few milliseconds; the handler-block probe costs
// microseconds. Charged at the mean of the seven kinds every event would
// lose hundreds of nanoseconds and the sorts nothing would be left; at each
// event's own kind's cost they keep most of their time.
TEST_F(RecordedRun, CompensationChargesEachEventItsOwnKindsCost) {
  const auto sorts_ns = [&](bool compensate) {
    const std::string out = output_file(compensate ? "compensated.folded" : "plain.folded");
    std::vector<std::string> argv = {OMBREL_TOOL, "export", path_, "--format", "folded", "-o", out};
    if (compensate) argv.push_back("--compensate");
    const auto result = testing_support::run({.argv = argv});
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.describe() << result.err;
    std::istringstream lines(testing_support::read_file(out));
    double sum = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(";Thread_no_1(") == std::string::npos || line.find("__introsort_loop") == std::string::npos) continue;
      sum += std::stod(line.substr(line.rfind(' ') + 1));
    }
    return sum;
  };
  const double raw = sorts_ns(false), compensated = sorts_ns(true);
  EXPECT_GT(raw, 0);
  EXPECT_GT(compensated, raw / 10) << "raw " << raw << " ns";
  EXPECT_LT(compensated, raw);

  const auto report = run_tool({"report", path_, "--compensate", "--tree-depth", "0"});
  EXPECT_TRUE(std::regex_search(report.out, std::regex(R"(\noverhead compensation: enter [0-9.]+ ns, exit [0-9.]+ ns, .*catch [0-9.]+ ns subtracted, never below zero\n)")))
      << report.out.substr(0, 400);
}

TEST_F(RecordedRun, RecordingLeavesEveryWorkersSumAsThePlainTwinPrintsIt) {
  ASSERT_TRUE(plain_.exited && plain_.exit_status == 0) << plain_.describe();
  const auto plain = testing_support::parse_report_output(plain_.out);
  const auto recorded = testing_support::parse_report_output(recorded_.out);
  ASSERT_TRUE(plain) << plain_.out;
  ASSERT_TRUE(recorded) << recorded_.out;
  for (int w = 0; w < 3; ++w) {
    SCOPED_TRACE("worker " + std::to_string(w + 1));
    EXPECT_EQ(recorded->workers[w].sum, plain->workers[w].sum);
  }
}

TEST_F(RecordedRun, EachWorkerThreadBeginsWithItsRoutineAndEndsLeavingIt) {
  // The main thread and the three workers, nothing else recorded.
  ASSERT_EQ(trace().trace().threads().size(), 4u);
  const auto others = expect_workers_begin_with_their_routines(trace(), "main");
  EXPECT_EQ(others, std::set<std::uint32_t>{trace().trace().header().pid}) << "a worker routine began on the main thread";
}

TEST_F(RecordedRun, DoWorkWithFilesIsEnteredOnlyOnWorker2AThousandTimes) {
  expect_do_work_entered_on_worker_2_only(trace());
}

TEST_F(RecordedRun, EveryWriteStepIsABracketAroundWriteThenOneAroundFlush) {
  expect_write_then_flush_brackets(trace());
}

}  // namespace
}  // namespace endtoend
