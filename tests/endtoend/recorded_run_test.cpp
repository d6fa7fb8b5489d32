// One recorded run of threeworkers, shared by every test here (a whole run
// records millions of events): the sequence check accepts it, and the events
// show each worker starting in its own routine and worker 2's file round trip
// as flushed writes through the stream, call by call.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "report_lines.h"
#include "trace_view.h"

namespace endtoend {
namespace {

using testing_support::RunResult;
using testing_support::TemporaryFolder;

constexpr int kCalls = 1000;       // DoWork_with_Files per run
constexpr int kWriteSteps = 1000;  // values written per call

class RecordedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TemporaryFolder;
    path_ = folder_->file("run.trace");
    recorded_ = testing_support::run({.argv = {THREEWORKERS}, .working_directory = folder_->path(),
                                      .environment_additions = {"OMBREL_OUTPUT=" + path_}});
    plain_ = testing_support::run({.argv = {THREEWORKERS_PLAIN}, .working_directory = folder_->path()});
    try {
      trace_ = new NamedTrace(path_);
    } catch (const std::exception& error) {
      open_error_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    delete trace_;
    delete folder_;
    trace_ = nullptr;
    folder_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(recorded_.exited && recorded_.exit_status == 0) << "stage run: " << recorded_.describe();
    ASSERT_NE(trace_, nullptr) << "stage read: " << open_error_;
  }

  static const NamedTrace& trace() { return *trace_; }
  static const ThreadInfo& worker_thread(int worker) {
    const auto routine = trace().function("Thread_no_" + std::to_string(worker) + "(void*)");
    const ThreadInfo* thread = trace().thread_entering_first(routine);
    if (thread == nullptr) throw std::runtime_error("no thread begins with worker " + std::to_string(worker));
    return *thread;
  }

  static inline TemporaryFolder* folder_ = nullptr;
  static inline std::string path_;
  static inline RunResult recorded_, plain_;
  static inline NamedTrace* trace_ = nullptr;
  static inline std::string open_error_;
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
      const std::string out = folder_->file(std::string(command.name) + "-" + jobs + ".out");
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
  std::set<std::uint32_t> worker_tids;
  for (int worker = 1; worker <= 3; ++worker) {
    SCOPED_TRACE("worker " + std::to_string(worker));
    const auto routine = trace().function("Thread_no_" + std::to_string(worker) + "(void*)");
    const ThreadInfo* thread = trace().thread_entering_first(routine);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(thread->tid, trace().trace().header().pid) << "a worker routine began on the main thread";
    EXPECT_TRUE(worker_tids.insert(thread->tid).second);
    const auto events = trace().events(*thread);
    ASSERT_FALSE(events.empty());
    const Event& last = events.back();
    EXPECT_TRUE(last.kind == EventKind::ExitFunction && last.function == routine) << trace().describe(last);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const Event& e) { return e.kind == EventKind::EnterFunction && e.function == routine; }),
              1);
  }
  const auto main_function = trace().function("main");
  for (const auto& thread : trace().trace().threads()) {
    if (worker_tids.count(thread.tid)) continue;
    EXPECT_EQ(thread.tid, trace().trace().header().pid) << "thread #" << thread.index << " is neither main nor a worker";
    const auto events = trace().events(thread);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const Event& e) {
      return e.kind == EventKind::EnterFunction && e.function == main_function;
    })) << "main never entered on the main thread";
  }
}

TEST_F(RecordedRun, DoWorkWithFilesIsEnteredOnlyOnWorker2AThousandTimes) {
  const auto do_work = trace().function("DoWork_with_Files()");
  const std::uint32_t worker2 = worker_thread(2).tid;
  for (const auto& thread : trace().trace().threads()) {
    SCOPED_TRACE("thread #" + std::to_string(thread.index));
    int entries = 0;
    trace().for_each_event(thread, [&](const Event& e) {
      entries += e.kind == EventKind::EnterFunction && e.function == do_work;
    });
    EXPECT_EQ(entries, thread.tid == worker2 ? kCalls : 0);
  }
}

// Each activation of DoWork_with_Files as a string of its own probes, at its
// own level (activations it reaches through the stream's callbacks are left
// out): 'W' a bracket start towards write, 'F' towards flush, 's' towards
// anything else, 'e' a bracket end, 'b' a back-stop, 't' a tail jump.
std::vector<std::string> do_work_activations(const NamedTrace& trace, const ThreadInfo& thread) {
  const auto do_work = trace.function("DoWork_with_Files()");
  const auto writes = trace.imports_named("std::ostream::write(");
  const auto flushes = trace.imports_named("std::ostream::flush(");
  const auto in = [](const std::vector<std::uint64_t>& set, std::uint64_t v) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  std::vector<std::string> activations;
  std::vector<std::uint64_t> stack;
  std::size_t own_depth = 0;  // 0: not inside DoWork_with_Files
  trace.for_each_event(thread, [&](const Event& e) {
    switch (e.kind) {
      case EventKind::EnterFunction:
        stack.push_back(e.function);
        if (e.function == do_work && own_depth == 0) {
          own_depth = stack.size();
          activations.emplace_back();
        }
        return;
      case EventKind::ExitFunction:
      case EventKind::StartProfilingTailMerge:
        if (own_depth != 0 && stack.size() == own_depth && e.function == do_work) {
          activations.back() += e.kind == EventKind::ExitFunction ? "" : "t";
          own_depth = 0;
        }
        if (!stack.empty()) stack.pop_back();
        return;
      default:
        break;
    }
    if (own_depth == 0 || stack.size() != own_depth || e.function != do_work) return;
    switch (e.kind) {
      case EventKind::StartProfiling:
        activations.back() += in(writes, e.destination) ? 'W' : in(flushes, e.destination) ? 'F' : 's';
        break;
      case EventKind::EndProfiling: activations.back() += 'e'; break;
      case EventKind::EndProfilingTailMergeBackStop: activations.back() += 'b'; break;
      default: activations.back() += '?'; break;
    }
  });
  return activations;
}

TEST_F(RecordedRun, EveryWriteStepIsABracketAroundWriteThenOneAroundFlush) {
  ASSERT_FALSE(trace().imports_named("std::ostream::write(").empty()) << "the program imports no stream write";
  ASSERT_FALSE(trace().imports_named("std::ostream::flush(").empty()) << "the program imports no stream flush";
  const auto activations = do_work_activations(trace(), worker_thread(2));
  ASSERT_EQ(activations.size(), static_cast<std::size_t>(kCalls));
  std::string steps;
  for (int i = 0; i < kWriteSteps; ++i) steps += "WeFe";
  int wrong = 0;
  for (std::size_t call = 0; call < activations.size() && wrong < 3; ++call) {
    const std::string& own = activations[call];
    const auto first_write = own.find('W');
    const bool in_one_run = first_write != std::string::npos && own.compare(first_write, steps.size(), steps) == 0;
    const bool nowhere_else = std::count(own.begin(), own.end(), 'W') == kWriteSteps &&
                              std::count(own.begin(), own.end(), 'F') == kWriteSteps;
    if (!in_one_run || !nowhere_else) {
      ++wrong;
      ADD_FAILURE() << "call " << call << ": its own probes are\n"
                    << own.substr(0, std::min<std::size_t>(own.size(), first_write + 64)) << "...";
    }
  }
}

}  // namespace
}  // namespace endtoend
