/*
 * Runs the program once, opens its trace and checks the recorded events of each thread.
 * SharedRecording keeps the run and either the trace or the reason it could not be read;
 * assert_ready has to pass before trace() is used, since that dereferences a pointer left null on
 * failure. The checks find a worker's thread by its first event, not by thread order. The bracket
 * check rests on do_work_activations, which turns the event stream into one string per call that
 * can be compared with a pattern.
 */
#include "recorded_run_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace endtoend {

namespace {

std::string routine_name(int worker) { return "Thread_no_" + std::to_string(worker) + "(void*)"; }

}  // namespace

// The initializers run in the order the members are declared: the folder must exist before the
// path is formed, and both before `start` runs the program. A failed read is stored and not
// thrown, so that assert_ready can report it with its stage.
SharedRecording::SharedRecording(const Start& start, const std::string& executable)
    : path_(folder_.file("run.trace")), run_(start(folder_.path(), path_)) {
  try {
    trace_ = std::make_unique<NamedTrace>(path_, executable);
  } catch (const std::exception& error) {
    open_error_ = error.what();
  }
}

void SharedRecording::assert_ready() const {
  // Comes first so that a failed run is reported as such, not as the unreadable trace it may have
  // left.
  ASSERT_TRUE(run_.exited && run_.exit_status == 0) << "stage run: " << run_.describe();
  ASSERT_NE(trace_, nullptr) << "stage read: " << open_error_;
}

const ThreadInfo& worker_thread(const NamedTrace& trace, int worker) {
  const ThreadInfo* thread = trace.thread_entering_first(trace.function(routine_name(worker)));
  // The function returns a reference and so cannot express absence.
  if (thread == nullptr) throw std::runtime_error("no thread begins with worker " + std::to_string(worker));
  return *thread;
}

std::set<std::uint32_t> expect_workers_begin_with_their_routines(const NamedTrace& trace,
                                                                 const std::string& main_function) {
  std::set<std::uint32_t> worker_tids;
  for (int worker = 1; worker <= 3; ++worker) {
    SCOPED_TRACE("worker " + std::to_string(worker));
    const auto routine = trace.function(routine_name(worker));
    const ThreadInfo* thread = trace.thread_entering_first(routine);
    if (thread == nullptr) {
      ADD_FAILURE() << "no thread begins with " << routine_name(worker);
      continue;
    }
    // insert reports false when an earlier worker already claimed this tid.
    EXPECT_TRUE(worker_tids.insert(thread->tid).second) << "two workers began on one thread";
    const auto events = trace.events(*thread);
    const Event& last = events.back();
    EXPECT_TRUE(last.kind == ombrel::probes::Kind::Exit && last.function == routine) << trace.describe(last);
    // Together with the last event being its exit, a single entry means that the routine spans the
    // whole thread.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const Event& e) { return e.kind == ombrel::probes::Kind::Enter && e.function == routine; }),
              1);
  }
  const auto main_address = trace.function(main_function);
  std::set<std::uint32_t> others;
  for (const auto& thread : trace.trace().threads()) {
    // A worker whose thread was not found above is missing from worker_tids, so its thread is
    // checked here as one of the others.
    if (worker_tids.count(thread.tid)) continue;
    others.insert(thread.tid);
    const auto events = trace.events(thread);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const Event& e) {
      return e.kind == ombrel::probes::Kind::Enter && e.function == main_address;
    })) << "thread #" << thread.index << " is no worker's and never enters " << main_function;
  }
  return others;
}

void expect_do_work_entered_on_worker_2_only(const NamedTrace& trace) {
  const auto do_work = trace.function("DoWork_with_Files()");
  const std::uint32_t worker2 = worker_thread(trace, 2).tid;
  for (const auto& thread : trace.trace().threads()) {
    SCOPED_TRACE("thread #" + std::to_string(thread.index));
    int entries = 0;
    trace.for_each_event(thread, [&](const Event& e) {
      // The comparison adds 0 or 1. Nested entries count too, unlike in do_work_activations.
      entries += e.kind == ombrel::probes::Kind::Enter && e.function == do_work;
    });
    EXPECT_EQ(entries, thread.tid == worker2 ? kDoWorkCalls : 0);
  }
}

// Replays the thread's enters and exits on a stack and notes the depth of the outermost
// DoWork_with_Files. If it is entered at depth 2, probes count only while the stack is 2 deep; a
// callback at depth 3 is skipped, and a nested DoWork_with_Files opens no new string.
std::vector<std::string> do_work_activations(const NamedTrace& trace, const ThreadInfo& thread) {
  const auto do_work = trace.function("DoWork_with_Files()");
  const auto writes = trace.calls_to("std::ostream::write(");
  const auto flushes = trace.calls_to("std::ostream::flush(");
  const auto in = [](const std::vector<std::uint64_t>& set, std::uint64_t v) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  std::vector<std::string> activations;
  std::vector<std::uint64_t> stack;
  std::size_t own_depth = 0;  // 0: not inside DoWork_with_Files
  trace.for_each_event(thread, [&](const Event& e) {
    switch (e.kind) {
      case ombrel::probes::Kind::Enter:
        stack.push_back(e.function);
        if (e.function == do_work && own_depth == 0) {
          own_depth = stack.size();
          activations.emplace_back();
        }
        return;
      case ombrel::probes::Kind::Exit:
      case ombrel::probes::Kind::TailMerge:
        // Tested before the pop, while the frame being left is still on the stack and own_depth
        // can match its size.
        if (own_depth != 0 && stack.size() == own_depth && e.function == do_work) {
          activations.back() += e.kind == ombrel::probes::Kind::Exit ? "" : "t";
          own_depth = 0;
        }
        // An exit whose enter was not recorded may find the stack empty.
        if (!stack.empty()) stack.pop_back();
        return;
      default:
        break;
    }
    if (own_depth == 0 || stack.size() != own_depth || e.function != do_work) return;
    switch (e.kind) {
      case ombrel::probes::Kind::Start:
        activations.back() += in(writes, e.destination) ? 'W' : in(flushes, e.destination) ? 'F' : 's';
        break;
      case ombrel::probes::Kind::End: activations.back() += 'e'; break;
      case ombrel::probes::Kind::BackStop: activations.back() += 'b'; break;
      // Other kinds stay visible as '?', which breaks the expected pattern if one falls inside it.
      default: activations.back() += '?'; break;
    }
  });
  return activations;
}

void expect_write_then_flush_brackets(const NamedTrace& trace) {
  // Without these imports each bracket would be classed as 's' and all the calls would fail; this
  // names the cause once.
  ASSERT_FALSE(trace.imports_named("std::ostream::write(").empty()) << "the program imports no stream write";
  ASSERT_FALSE(trace.imports_named("std::ostream::flush(").empty()) << "the program imports no stream flush";
  const auto activations = do_work_activations(trace, worker_thread(trace, 2));
  // The slots' values and the destinations recorded, for a failure's message.
  std::ostringstream destinations;
  destinations << std::hex << "write at";
  for (const auto value : trace.calls_to("std::ostream::write(")) destinations << " 0x" << value;
  destinations << ", flush at";
  for (const auto value : trace.calls_to("std::ostream::flush(")) destinations << " 0x" << value;
  SCOPED_TRACE(destinations.str());
  ASSERT_EQ(activations.size(), static_cast<std::size_t>(kDoWorkCalls));
  std::string steps;
  for (int i = 0; i < kWriteSteps; ++i) steps += "WeFe";
  int wrong = 0;
  // Stops after three wrong calls, so a general fault does not print a thousand messages.
  for (std::size_t call = 0; call < activations.size() && wrong < 3; ++call) {
    const std::string& own = activations[call];
    const auto first_write = own.find('W');
    // Compares 4000 characters from the first 'W'. Probes before or after the run are allowed, and
    // a string that ends early compares unequal.
    const bool in_one_run = first_write != std::string::npos && own.compare(first_write, steps.size(), steps) == 0;
    const bool nowhere_else = std::count(own.begin(), own.end(), 'W') == kWriteSteps &&
                              std::count(own.begin(), own.end(), 'F') == kWriteSteps;
    if (!in_one_run || !nowhere_else) {
      ++wrong;
      // With no 'W', first_write is npos and adding 64 wraps to 63, so the message shows at most
      // the first 63 characters.
      ADD_FAILURE() << "call " << call << ": its own probes are\n"
                    << own.substr(0, std::min<std::size_t>(own.size(), first_write + 64)) << "...";
    }
  }
}

}  // namespace endtoend
