// What one whole recorded run of threeworkers shows, on every target: each
// worker's thread begins with its routine, DoWork_with_Files is entered a
// thousand times on worker 2's thread only, and each of its calls writes its
// values as a bracket around the stream's write, then one around its flush
// (NamedTrace::calls_to: through the import slot, or a PE's stub for it).
// Failures are reported through GoogleTest, named by function and call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "trace_view.h"

namespace endtoend {

// One recorded run that a suite's tests share (a whole run records millions
// of events): made in SetUpTestSuite, dropped in TearDownTestSuite.
class SharedRecording {
 public:
  // `start` runs the program in `folder`, recording to `trace_path`. Names
  // come from `executable`, or from the path the trace's header records.
  using Start = std::function<testing_support::RunResult(const std::string& folder, const std::string& trace_path)>;
  SharedRecording(const Start& start, const std::string& executable = "");

  // For a fixture's SetUp: a fatal failure, naming the stage, unless the run
  // ended with status 0 and its trace was read.
  void assert_ready() const;

  const NamedTrace& trace() const { return *trace_; }
  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_.path(); }
  const testing_support::RunResult& run() const { return run_; }

 private:
  testing_support::TemporaryFolder folder_;
  std::string path_;
  testing_support::RunResult run_;
  std::unique_ptr<NamedTrace> trace_;
  std::string open_error_;
};

constexpr int kDoWorkCalls = 1000;  // DoWork_with_Files per run
constexpr int kWriteSteps = 1000;   // values written per call

// The thread whose first event enters Thread_no_<worker>; throws when none.
const ThreadInfo& worker_thread(const NamedTrace& trace, int worker);

// Each worker's thread begins with its routine, enters it once and ends
// leaving it; every other thread enters `main_function` ("main", "wmain").
// Returns the tids of those other threads.
std::set<std::uint32_t> expect_workers_begin_with_their_routines(const NamedTrace& trace,
                                                                 const std::string& main_function);

void expect_do_work_entered_on_worker_2_only(const NamedTrace& trace);

// Each activation of DoWork_with_Files as a string of its own probes, at its
// own level (activations it reaches through the stream's callbacks are left
// out): 'W' a bracket start towards write, 'F' towards flush, 's' towards
// anything else, 'e' a bracket end, 'b' a back-stop, 't' a tail jump.
std::vector<std::string> do_work_activations(const NamedTrace& trace, const ThreadInfo& thread);

// Every call's write steps in one run of "WeFe", and no write or flush
// bracket elsewhere in it.
void expect_write_then_flush_brackets(const NamedTrace& trace);

}  // namespace endtoend
