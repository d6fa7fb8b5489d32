// The instrumented program on the fault-injecting kernel layer: a thread
// that cannot be started ends the process inside a bracket around the
// process end, and a failed frequency query throws out of worker 1 with its
// activation open. The sequence check accepts both endings; each fault is run
// once and its trace shared.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "trace_view.h"

namespace endtoend {
namespace {

using testing_support::RunResult;
using testing_support::TemporaryFolder;

// Runs the probed program once per fault string and checks both how the process ended and what its
// trace holds. The parameterised test compares the ending with its case and has the check tool
// judge the trace, while the two later tests read the events of one thread. They share the cached
// runs, so they can execute in either order, alone or together. A trace that cannot be opened
// leaves a null pointer and a message, hence the null assertion before a trace is used.
struct FaultRun {
  TemporaryFolder folder;
  RunResult result;
  std::string trace_path;
  std::unique_ptr<NamedTrace> trace;
  std::string open_error;
};

const FaultRun& run_with_fault(const std::string& fault) {
  // Entries stay until static destruction, and each FaultRun sits on the heap, so a returned
  // reference stays valid when a run for another fault is added.
  static std::map<std::string, std::unique_ptr<FaultRun>> runs;
  auto& slot = runs[fault];
  if (!slot) {
    slot = std::make_unique<FaultRun>();
    slot->trace_path = slot->folder.file("fault.trace");
    slot->result = testing_support::run(
        {.argv = {THREEWORKERS_FAULT_PROBED}, .working_directory = slot->folder.path(),
         .environment_additions = {"OMBREL_OUTPUT=" + slot->trace_path, "PLATFORM_FAKE_FAIL=" + fault}});
    // The reason is kept instead of thrown, so that every test sharing this run can report it. The
    // slot is already filled by now, so a later call does not run the program again.
    try {
      slot->trace = std::make_unique<NamedTrace>(slot->trace_path);
    } catch (const std::exception& error) {
      slot->open_error = error.what();
    }
  }
  return *slot;
}

bool is(const Event& e, ombrel::probes::Kind kind, std::uint64_t function) { return e.kind == kind && e.function == function; }

// An empty list matches nothing, which is why the tests first assert that the import was found.
bool targets(const Event& e, const std::vector<std::uint64_t>& destinations) {
  return std::find(destinations.begin(), destinations.end(), e.destination) != destinations.end();
}

struct FaultCase {
  const char* name;
  const char* fault;
  int exit_status;  // when it exits
  // Zero means a normal exit is expected, and only then is exit_status compared.
  int signal;       // when it is killed
};

class FaultEnding : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultEnding, EndsAsTheFaultDemandsAndTheSequenceCheckAcceptsWhatIsLeftOpen) {
  const FaultRun& run = run_with_fault(GetParam().fault);
  if (GetParam().signal == 0) {
    EXPECT_TRUE(run.result.exited && run.result.exit_status == GetParam().exit_status) << run.result.describe();
  } else {
    EXPECT_EQ(run.result.signal, GetParam().signal) << run.result.describe();
  }
  ASSERT_NE(run.trace, nullptr) << run.open_error;
  const auto check = run_tool({"check", run.trace_path});
  EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
  EXPECT_NE(check.out.find("violations: 0\n"), std::string::npos) << check.out;
  // Something was left open, or the check would have nothing to accept.
  EXPECT_TRUE(std::regex_search(check.out, std::regex(R"(events, [1-9][0-9]* open at the end)"))) << check.out;
}

// The fault strings double as cache keys and must match those in the tests below exactly. A
// different spelling would start a separate run.
INSTANTIATE_TEST_SUITE_P(Faults, FaultEnding,
                         ::testing::Values(FaultCase{"SecondThreadNotStarted", "CreateThread:2", 254, 0},
                                           FaultCase{"FrequencyQueryFailsOnWorker1", "QueryPerformanceFrequency:1", 0,
                                                     SIGABRT}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(SecondThreadNotStarted, MainEndsInsideABracketAroundExitProcessThatNeverCloses) {
  const FaultRun& run = run_with_fault("CreateThread:2");
  ASSERT_NE(run.trace, nullptr) << run.open_error;
  const NamedTrace& trace = *run.trace;
  const auto main_function = trace.function("main");
  const auto exit_process = trace.imports_named("ExitProcess");
  const auto create_thread = trace.imports_named("CreateThread");
  ASSERT_FALSE(exit_process.empty());
  ASSERT_FALSE(create_thread.empty());

  // On Linux the initial thread's id equals the process id, which picks out main's thread whatever
  // the order of the list.
  const auto main_thread = std::find_if(trace.trace().threads().begin(), trace.trace().threads().end(),
                                        [&](const ThreadInfo& t) { return t.tid == trace.trace().header().pid; });
  ASSERT_NE(main_thread, trace.trace().threads().end());
  const auto events = trace.events(*main_thread);
  ASSERT_FALSE(events.empty());
  const Event& last = events.back();
  EXPECT_TRUE(is(last, ombrel::probes::Kind::Start, main_function) && targets(last, exit_process))
      << "last event: " << trace.describe(last);
  // The process ends after the second thread start, the one that failed.
  const auto starts = std::count_if(events.begin(), events.end(), [&](const Event& e) {
    return is(e, ombrel::probes::Kind::Start, main_function) && targets(e, create_thread);
  });
  // One start that succeeded and one that failed; a third would mean main carried on after the
  // failure.
  EXPECT_EQ(starts, 2);
  // Keeps the unsigned subtraction below from wrapping round on a short list.
  ASSERT_GE(events.size(), 3u);
  // With 8 events, index 5 starts CreateThread, 6 ends that bracket and 7 starts ExitProcess.
  // Another probe in between would fail the test.
  const Event& before = events[events.size() - 3];
  EXPECT_TRUE(is(before, ombrel::probes::Kind::Start, main_function) && targets(before, create_thread))
      << trace.describe(before);
  EXPECT_TRUE(is(events[events.size() - 2], ombrel::probes::Kind::End, main_function))
      << trace.describe(events[events.size() - 2]);
}

TEST(FrequencyQueryFailsOnWorker1, Worker1ThrowsAfterTheClosedQueryBracketAndNeverLeavesItsRoutine) {
  const FaultRun& run = run_with_fault("QueryPerformanceFrequency:1");
  ASSERT_NE(run.trace, nullptr) << run.open_error;
  const NamedTrace& trace = *run.trace;
  const auto routine = trace.function("Thread_no_1(void*)");
  const auto query = trace.imports_named("QueryPerformanceFrequency");
  const auto throw_call = trace.imports_named("__cxa_throw");
  ASSERT_FALSE(query.empty());
  ASSERT_FALSE(throw_call.empty());

  // The worker is found by the function it enters first, so its position among the threads does
  // not matter.
  const ThreadInfo* thread = trace.thread_entering_first(routine);
  ASSERT_NE(thread, nullptr) << "no thread begins with Thread_no_1";
  const auto events = trace.events(*thread);

  // Only the routine's own probes: everything it called returned or is the throw.
  std::vector<Event> own;
  std::copy_if(events.begin(), events.end(), std::back_inserter(own),
               [&](const Event& e) { return e.function == routine; });
  // Enter, query Start, query End and throw Start make four. With only three, own.back() would be
  // the same event as own[2].
  ASSERT_GE(own.size(), 4u);
  EXPECT_TRUE(is(own[0], ombrel::probes::Kind::Enter, routine)) << trace.describe(own[0]);
  EXPECT_TRUE(is(own[1], ombrel::probes::Kind::Start, routine) && targets(own[1], query)) << trace.describe(own[1]);
  EXPECT_TRUE(is(own[2], ombrel::probes::Kind::End, routine)) << trace.describe(own[2]);
  EXPECT_TRUE(is(own.back(), ombrel::probes::Kind::Start, routine) && targets(own.back(), throw_call))
      << "the routine's last probe: " << trace.describe(own.back());
  for (const Event& e : own) {
    EXPECT_FALSE(e.kind == ombrel::probes::Kind::Exit || e.kind == ombrel::probes::Kind::TailMerge)
        << "the activation ended: " << trace.describe(e);
    // The first query is exempted by address, so e must stay a reference into own; a copy would
    // make that query count as a repeat.
    EXPECT_FALSE(e.kind == ombrel::probes::Kind::Start && targets(e, query) && &e != &own[1])
        << "the query ran again: " << trace.describe(e);
  }
}

}  // namespace
}  // namespace endtoend
