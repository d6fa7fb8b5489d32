// The runtime seen from outside a process: what survives its end, fork and
// signal handlers, the settings, and the load-time import of threeworkers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "event_pattern.h"
#include "report_lines.h"
#include "subprocess.h"
#include "trace/reader.h"

namespace {

namespace fs = std::filesystem;
using ombrel::trace::Event;
using ombrel::trace::Trace;
using testing_support::run;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TemporaryFolder;

std::vector<Event> read_all(const Trace& trace, const ombrel::trace::ThreadInfo& thread) {
  std::vector<Event> events;
  auto stream = trace.events(thread);
  Event event;
  while (stream.next(event)) events.push_back(event);
  return events;
}

// Which stream a thread wrote, from its first event's function.
int stream_of(const std::vector<Event>& events) {
  if (events.empty()) return -1;
  return static_cast<int>((events.front().function - 0x08100000u) / 0x00100000u);
}

// Every thread wrote its whole stream, in order, and nothing else.
void expect_streams(const Trace& trace, unsigned threads, unsigned count) {
  ASSERT_EQ(trace.threads().size(), threads);
  std::vector<bool> seen(threads, false);
  for (const auto& thread : trace.threads()) {
    const auto events = read_all(trace, thread);
    const int stream = stream_of(events);
    ASSERT_TRUE(stream >= 0 && stream < static_cast<int>(threads) && !seen[stream]) << "thread " << thread.index;
    seen[stream] = true;
    ASSERT_EQ(events.size(), count) << "stream " << stream;
    for (unsigned i = 0; i < count; ++i) {
      const auto expected = event_pattern::event(static_cast<unsigned>(stream), i);
      ASSERT_EQ(static_cast<unsigned>(events[i].kind), expected.kind) << "stream " << stream << " event " << i;
      ASSERT_EQ(events[i].function, expected.function) << "stream " << stream << " event " << i;
      ASSERT_EQ(events[i].destination, expected.destination) << "stream " << stream << " event " << i;
    }
  }
}

RunResult run_writer(const TemporaryFolder& folder, unsigned threads, unsigned events, const std::string& ending,
                     testing_support::StdoutMode mode = testing_support::StdoutMode::Capture,
                     const std::string& largest_chunk = "65536") {
  return run({.argv = {PROBE_WRITER, std::to_string(threads), std::to_string(events), ending},
              .working_directory = folder.path(),
              .environment_additions = {"OMBREL_OUTPUT=" + folder.file("t.trace"), "OMBREL_CHUNK=" + largest_chunk},
              .stdout_mode = mode});
}

struct Ending {
  const char* name;
  const char* argument;
  int signal;       // 0: exits with status 0
  bool normal_end;  // the runtime's end-of-process work runs (not _exit, not a signal)
};

std::uint64_t file_size(const std::string& path) { return static_cast<std::uint64_t>(fs::file_size(path)); }

// Where the last chunk any thread used ends.
std::uint64_t end_of_used_chunks(const Trace& trace) {
  std::uint64_t end = 0;
  for (const auto& thread : trace.threads()) {
    for (std::size_t i = 0; i < thread.chunk_offsets.size(); ++i) {
      end = std::max(end, thread.chunk_offsets[i] + thread.chunk_sizes[i]);
    }
  }
  return end;
}

void expect_probe_costs_measured(const Trace& trace) {
  ASSERT_TRUE(trace.overhead_ns_per_event().has_value());
  EXPECT_GT(*trace.overhead_ns_per_event(), 0.0);
  for (const auto kind : ombrel::probes::kAllKinds) {
    const auto cost = trace.probe_cost_ns(kind);
    ASSERT_TRUE(cost.has_value()) << ombrel::probes::event_word(kind);
    EXPECT_GT(*cost, 0.0) << ombrel::probes::event_word(kind);
  }
}

class ProcessEnd : public ::testing::TestWithParam<Ending> {};

TEST_P(ProcessEnd, KeepsEveryEventOfEveryThread) {
  TemporaryFolder folder;
  constexpr unsigned kThreads = 4, kEvents = 30000;
  const auto result = run_writer(folder, kThreads, kEvents, GetParam().argument);
  if (GetParam().signal == 0) {
    ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  } else {
    ASSERT_EQ(result.signal, GetParam().signal) << result.describe();
  }
  const auto trace = Trace::open(folder.file("t.trace"));
  expect_streams(trace, kThreads, kEvents);
  EXPECT_TRUE(trace.calibration().calibrated()) << trace.calibration().pairs().size() << " pairs";
  if (GetParam().normal_end) {
    expect_probe_costs_measured(trace);
    // The chunks prepared ahead and never used are gone.
    EXPECT_EQ(file_size(folder.file("t.trace")), end_of_used_chunks(trace));
  } else {
    EXPECT_FALSE(trace.overhead_ns_per_event().has_value()) << *trace.overhead_ns_per_event();
    EXPECT_FALSE(trace.probe_cost_ns(ombrel::probes::Kind::Enter).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ProcessEnd,
                         ::testing::Values(Ending{"Return", "return", 0, true}, Ending{"Exit", "exit", 0, false},
                                           Ending{"Abort", "abort", SIGABRT, false},
                                           Ending{"Kill", "kill", SIGKILL, false}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Busy threads start with a small chunk and move to larger ones as they fill
// them, up to the largest; however the process ends, the chunks of every
// size are walked and every event is read back in order. Chunks of 2 MiB and
// more are mapped by a path of their own in a 32-bit process (aligned to the
// page cache's large folios), so one case reaches them.
struct Growth {
  const char* name;
  Ending ending;
  const char* largest;     // OMBREL_CHUNK
  std::uint32_t biggest;   // the chunk size 3.2 MB of events reach at least
};

void PrintTo(const Growth& growth, std::ostream* out) { *out << growth.name; }

class GrowingChunks : public ::testing::TestWithParam<Growth> {};

TEST_P(GrowingChunks, ABusyThreadsChunksGrowToTheLargestAndKeepEveryEvent) {
  TemporaryFolder folder;
  constexpr unsigned kThreads = 4, kEvents = 400000;  // 3.2 MB each
  const auto& growth = GetParam();
  const auto result = run_writer(folder, kThreads, kEvents, growth.ending.argument,
                                 testing_support::StdoutMode::Capture, growth.largest);
  if (growth.ending.signal == 0) {
    ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  } else {
    ASSERT_EQ(result.signal, growth.ending.signal) << result.describe();
  }
  const auto trace = Trace::open(folder.file("t.trace"));
  EXPECT_EQ(trace.header().chunk_size, std::stoul(growth.largest));
  expect_streams(trace, kThreads, kEvents);
  for (const auto& thread : trace.threads()) {
    SCOPED_TRACE("thread " + std::to_string(thread.index));
    ASSERT_FALSE(thread.chunk_sizes.empty());
    EXPECT_EQ(thread.chunk_sizes.front(), ombrel::trace_format::kFirstChunkSize);
    // A larger ready chunk may stand in for one that is missing.
    const auto biggest = *std::max_element(thread.chunk_sizes.begin(), thread.chunk_sizes.end());
    EXPECT_GE(biggest, growth.biggest);
    EXPECT_LE(biggest, std::stoul(growth.largest));
    // 64 KiB to 1 MiB is five sizes, the rest of 3.2 MB two or three 1 MiB
    // chunks or one larger; a few more where a smaller ready one stood in
    // for a larger.
    EXPECT_LE(thread.chunk_sizes.size(), 16u);
  }
  if (growth.ending.normal_end) {
    EXPECT_EQ(file_size(folder.file("t.trace")), end_of_used_chunks(trace));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, GrowingChunks,
    ::testing::Values(Growth{"Return", Ending{"Return", "return", 0, true}, "1048576", 1u << 20},
                      Growth{"Kill", Ending{"Kill", "kill", SIGKILL, false}, "1048576", 1u << 20},
                      Growth{"ReturnReaching2MiB", Ending{"Return", "return", 0, true}, "4194304", 2u << 20},
                      Growth{"KillReaching2MiB", Ending{"Kill", "kill", SIGKILL, false}, "4194304", 2u << 20}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Threads still record while the process ends, and so take chunks after the
// unused ones were cut off: none of them may write past the file's end (a
// SIGBUS) or leave a gap in its chunks.
TEST(ProcessEndWhileOthersRecord, TheirChunksStayInTheFileAndTheirEventsInOrder) {
  TemporaryFolder folder;
  constexpr unsigned kThreads = 4, kEvents = 30000;
  const auto result = run_writer(folder, kThreads, kEvents, "return-while-writing");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  const auto trace = Trace::open(folder.file("t.trace"));
  ASSERT_EQ(trace.threads().size(), kThreads);
  for (const auto& thread : trace.threads()) {
    const auto events = read_all(trace, thread);
    const int stream = stream_of(events);
    ASSERT_TRUE(stream >= 0 && stream < static_cast<int>(kThreads)) << "thread " << thread.index;
    // Main wrote its whole stream; the others as much as they could before
    // the process ended under them, at least the 1000 main waited for.
    if (stream == 0) {
      ASSERT_EQ(events.size(), kEvents);
    } else {
      ASSERT_GE(events.size(), 1000u) << "stream " << stream;
    }
    for (unsigned i = 0; i < events.size(); ++i) {
      const auto expected = event_pattern::event(static_cast<unsigned>(stream), i);
      ASSERT_EQ(static_cast<unsigned>(events[i].kind), expected.kind) << "stream " << stream << " event " << i;
      ASSERT_EQ(events[i].function, expected.function) << "stream " << stream << " event " << i;
      ASSERT_EQ(events[i].destination, expected.destination) << "stream " << stream << " event " << i;
    }
  }
  expect_probe_costs_measured(trace);
}

// The report subtracts the cost the runtime measured; a run that never got to
// measure it leaves the report nothing to use, and it says so.
TEST(Compensation, TheReportUsesTheRecordedCostOnlyAfterANormalEnd) {
  if (!fs::exists(OMBREL_TOOL)) GTEST_SKIP() << "no host tool at " << OMBREL_TOOL << "; build the host preset first";
  struct Case {
    const char* ending;
    int status;
    const char* expected;  // in standard output, or in standard error on failure
  };
  for (const auto& c : {Case{"return", 0, "overhead compensation: "},
                        Case{"kill", 2, "the trace records no cost per event"}}) {
    SCOPED_TRACE(c.ending);
    TemporaryFolder folder;
    run_writer(folder, 2, 5000, c.ending);
    const auto report = run({.argv = {OMBREL_TOOL, "report", "--compensate", folder.file("t.trace")}});
    EXPECT_EQ(report.exit_status, c.status) << report.describe();
    EXPECT_NE((c.status == 0 ? report.out : report.err).find(c.expected), std::string::npos) << report.describe();
  }
}

TEST(Dump, ShowsEveryEventOfEveryThreadInOrder) {
  if (!fs::exists(OMBREL_TOOL)) GTEST_SKIP() << "no host tool at " << OMBREL_TOOL << "; build the host preset first";
  TemporaryFolder folder;
  constexpr unsigned kThreads = 4, kEvents = 20000;
  ASSERT_TRUE(run_writer(folder, kThreads, kEvents, "return").exited);
  const auto dump = run({.argv = {OMBREL_TOOL, "dump", folder.file("t.trace")}});
  ASSERT_EQ(dump.exit_status, 0) << dump.describe();
  // Per thread: its header line, then one line per event in recorded order.
  const std::regex thread_line("^thread [0-9]+ \\(tid [0-9]+, [^)]*\\): ([0-9]+) events$");
  const std::regex event_line("^ +[0-9.]+  ([a-z]+) +0x([0-9a-f]+)( -> 0x([0-9a-f]+))?$");
  // The dump's words, written out: the dump takes them from probe_kinds.def.
  static constexpr const char* kShort[] = {"enter", "exit", "start", "end", "tail", "backstop", "catch"};
  std::istringstream lines(dump.out);
  std::string line;
  unsigned threads = 0, stream = 0, index = 0, announced = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, thread_line)) {
      if (threads > 0) {
        EXPECT_EQ(index, announced) << "thread " << threads - 1;
      }
      ++threads;
      announced = static_cast<unsigned>(std::stoul(match[1]));
      index = 0;
      continue;
    }
    if (threads == 0 || !std::regex_match(line, match, event_line)) continue;
    const auto function = std::stoull(match[2], nullptr, 16);
    if (index == 0) stream = static_cast<unsigned>((function - 0x08100000u) / 0x00100000u);
    const auto expected = event_pattern::event(stream, index);
    ASSERT_EQ(match[1].str(), kShort[expected.kind]) << line;
    ASSERT_EQ(function, expected.function) << line;
    if (expected.destination != 0) {
      ASSERT_EQ(std::stoull(match[4], nullptr, 16), expected.destination) << line;
    }
    ++index;
  }
  EXPECT_EQ(index, announced);
  EXPECT_EQ(threads, kThreads);
  EXPECT_EQ(announced, kEvents);
}

// The traces beside t.trace: the children's, named after their pids.
std::vector<std::string> child_traces(const TemporaryFolder& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().filename() != "t.trace") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct ForkCase {
  const char* ending;
  unsigned threads;
  unsigned events;
  unsigned children;
  unsigned child_events;  // stream 99's, in each child
};

// A child's thread that forked records its own stream into a trace of the
// child's own, and nothing of it reaches the parent's, which stays whole,
// also when the parent's other threads were inside the recorder (its lock
// held) at the fork.
TEST(Fork, EachChildRecordsItsStreamIntoItsOwnTraceAndTheParentsStaysWhole) {
  const ForkCase cases[] = {
      {"fork", 2, 20000, 1, 20000},
      {"fork-storm", 4, 2000000, 30, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    TemporaryFolder folder;
    const auto result = run_writer(folder, c.threads, c.events, c.ending);
    ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
    const auto parent = Trace::open(folder.file("t.trace"));
    EXPECT_FALSE(parent.header().fork.has_value());
    expect_streams(parent, c.threads, c.events);
    const auto children = child_traces(folder);
    ASSERT_EQ(children.size(), c.children);
    std::set<std::uint32_t> pids;
    for (const auto& path : children) {
      SCOPED_TRACE(path);
      const auto child = Trace::open(path);
      ASSERT_TRUE(child.header().fork.has_value());
      EXPECT_EQ(child.header().fork->parent_pid, parent.header().pid);
      EXPECT_TRUE(pids.insert(child.header().pid).second);
      EXPECT_NE(path.find("t." + std::to_string(child.header().pid) + ".trace"), std::string::npos);
      ASSERT_EQ(child.threads().size(), 1u);
      const auto& thread = child.threads().front();
      EXPECT_TRUE(thread.starts_inside);
      EXPECT_EQ(thread.tid, child.header().pid);
      const auto events = read_all(child, thread);
      ASSERT_EQ(events.size(), c.child_events);
      for (unsigned i = 0; i < c.child_events; ++i) {
        const auto expected = event_pattern::event(99, i);
        ASSERT_EQ(events[i].function, expected.function) << "event " << i;
        ASSERT_EQ(events[i].destination, expected.destination) << "event " << i;
      }
    }
  }
}

// A name the program gives a thread after it started (the way threads are
// named) is the one every command shows, and --thread takes it.
TEST(ThreadNames, ANameGivenAfterTheThreadStartedIsTheOneShown) {
  if (!fs::exists(OMBREL_TOOL)) GTEST_SKIP() << "no host tool at " << OMBREL_TOOL << "; build the host preset first";
  TemporaryFolder folder;
  constexpr unsigned kThreads = 3;
  const auto result = run_writer(folder, kThreads, 2000, "named");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  const auto trace = Trace::open(folder.file("t.trace"));
  std::vector<std::string> names;
  for (const auto& thread : trace.threads()) names.push_back(thread.name);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), kThreads);
  EXPECT_EQ(names[0], "job1");
  EXPECT_EQ(names[1], "job2");
  const auto info = run({.argv = {OMBREL_TOOL, "info", folder.file("t.trace")}});
  EXPECT_NE(info.out.find("  job2\n"), std::string::npos) << info.out;
  const auto report = run({.argv = {OMBREL_TOOL, "report", "--thread", "job2", folder.file("t.trace")}});
  EXPECT_EQ(report.exit_status, 0) << report.describe() << report.err;
  EXPECT_NE(report.out.find("== thread job2 (id "), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find("== thread job1 "), std::string::npos) << report.out;
}

// exec keeps the pid and drops the old image's lock on its trace: the new
// image must not take that trace for a finished one and replace it.
TEST(Exec, TheTraceBeforeExecIsKeptAndTheNewImageRecordsBesideIt) {
  TemporaryFolder folder;
  constexpr unsigned kThreads = 3, kEvents = 20000;
  const auto result = run_writer(folder, kThreads, kEvents, "exec");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  expect_streams(Trace::open(folder.file("t.trace")), kThreads, kEvents);

  std::smatch detour;
  ASSERT_TRUE(std::regex_search(result.err, detour,
                                std::regex("ombrel: warning: trace file '[^']*t\\.trace': recorded by this process before "
                                           "it ran a new program; recording to '([^']*)'\n")))
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  const auto after = Trace::open(detour[1]);
  expect_streams(after, 1, kEvents);
  EXPECT_EQ(after.header().pid, Trace::open(folder.file("t.trace")).header().pid);
}

TEST(Signals, AHandlersProbesInsideAProbeLeaveTheThreadsEventsIntact) {
  TemporaryFolder folder;
  constexpr unsigned kEvents = 300000;
  const auto result = run_writer(folder, 1, kEvents, "signal");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match, std::regex("handled ([0-9]+)"))) << result.out;
  const unsigned handled = static_cast<unsigned>(std::stoul(match[1]));
  ASSERT_GT(handled, 0u);

  const auto trace = Trace::open(folder.file("t.trace"));
  ASSERT_EQ(trace.threads().size(), 1u);
  const auto events = read_all(trace, trace.threads()[0]);
  // Every handler's event is there, in order, or counted as lost.
  unsigned own = 0, from_handler = 0, nested = 0;
  std::uint64_t last_handler_function = 0;
  for (const auto& event : events) {
    if (event.function >= 0x0A000000u) {
      ASSERT_GT(event.function, last_handler_function) << "at offset " << event.offset << ": out of order";
      ASSERT_EQ(event.function % 16, 0u) << "at offset " << event.offset;
      ASSERT_EQ(event.kind, ombrel::probes::Kind::Enter);
      last_handler_function = event.function;
      ++from_handler;
      nested += event.nested;
      continue;
    }
    const auto expected = event_pattern::event(0, own);
    ASSERT_EQ(static_cast<unsigned>(event.kind), expected.kind) << "event " << own;
    ASSERT_EQ(event.function, expected.function) << "event " << own;
    ASSERT_EQ(event.destination, expected.destination) << "event " << own;
    ++own;
  }
  EXPECT_EQ(own, kEvents);
  // A signal every microsecond or so: far more than one can land inside a
  // single probe when the thread is preempted there, and only then may the
  // chunk's reserve run out (hostile_test's timer storm asserts none lost).
  EXPECT_EQ(from_handler + trace.threads()[0].lost_events, handled);
  std::printf("signals: %u handled, %u recorded inside an interrupted probe, %llu lost\n", handled, nested,
              static_cast<unsigned long long>(trace.threads()[0].lost_events));
}

TEST(Threads, AnEndedThreadLeavesItsEventsInTheTraceAndNoChunkMapped) {
  TemporaryFolder folder;
  constexpr unsigned kThreads = 200, kEvents = 50;
  const auto result = run_writer(folder, kThreads, kEvents, "mappings");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match, std::regex("mappings ([0-9]+)"))) << result.out;
  // The header, the main thread's chunk and the chunks prepared ahead: with
  // one chunk size, four first chunks kept for new threads and up to four
  // more once threads found none ready. Far below one per ended thread.
  EXPECT_LE(std::stoi(match[1]), 2 + 8) << "chunks of ended threads are still mapped";
  expect_streams(Trace::open(folder.file("t.trace")), kThreads, kEvents);
}

// A thread's state outlives the thread, for the next one: the next one must
// still define every id it uses in its own chunks.
TEST(Threads, ThreadsOneAfterAnotherCallingTheSameFunctionsEachNameThemInFull) {
  TemporaryFolder folder;
  constexpr unsigned kThreads = 20, kEvents = 500;
  const auto result = run_writer(folder, kThreads, kEvents, "same-stream");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  const auto trace = Trace::open(folder.file("t.trace"));
  ASSERT_EQ(trace.threads().size(), kThreads);
  for (const auto& thread : trace.threads()) {
    const auto events = read_all(trace, thread);
    if (stream_of(events) == 0) continue;  // main's own
    ASSERT_EQ(events.size(), kEvents) << "thread " << thread.index;
    for (unsigned i = 0; i < kEvents; ++i) {
      const auto expected = event_pattern::event(1, i);
      ASSERT_EQ(events[i].function, expected.function) << "thread " << thread.index << " event " << i;
      ASSERT_EQ(events[i].destination, expected.destination) << "thread " << thread.index << " event " << i;
    }
  }
}

TEST(StandardDescriptors, TheTraceNeverTakesAClosedStandardOutput) {
  TemporaryFolder folder;
  const auto result = run_writer(folder, 1, 1000, "closed-stdout", testing_support::StdoutMode::Closed);
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exit_status, 0) << "the runtime's trace file took descriptor 1";
  expect_streams(Trace::open(folder.file("t.trace")), 1, 1000);
}

// threeworkers with the runtime's settings: recording never changes what the
// program prints or how it exits.
void expect_program_output(const RunResult& result) {
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_TRUE(testing_support::parse_report_output(result.out, 0b111, [](const auto&) { return true; }))
      << result.out;
}

std::vector<std::string> traces_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".trace") names.push_back(entry.path().filename().string());
  }
  return names;
}

struct BadSetting {
  const char* name;
  const char* setting;
  const char* error;
};

class BadSettings : public ::testing::TestWithParam<BadSetting> {};

TEST_P(BadSettings, OneErrorLineRecordingOffAndTheProgramRunsAsWithout) {
  TemporaryFolder folder;
  const auto result = run({.argv = {THREEWORKERS}, .working_directory = folder.path(),
                           .environment_additions = {GetParam().setting}});
  expect_program_output(result);
  EXPECT_EQ(result.err, std::string(GetParam().error) + "\n");
  EXPECT_TRUE(traces_in(folder.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadSettings,
    ::testing::Values(
        BadSetting{"RecordNotABoolean", "OMBREL_RECORD=yes",
                   "ombrel: error: OMBREL_RECORD 'yes': expected 0 or 1; recording is off"},
        BadSetting{"ChunkTooSmall", "OMBREL_CHUNK=4096",
                   "ombrel: error: OMBREL_CHUNK '4096': expected a multiple of 4096 from 65536 to 268435456 bytes; "
                   "recording is off"},
        BadSetting{"ChunkNotAMultiple", "OMBREL_CHUNK=70000",
                   "ombrel: error: OMBREL_CHUNK '70000': expected a multiple of 4096 from 65536 to 268435456 bytes; "
                   "recording is off"},
        BadSetting{"ChunkNotANumber", "OMBREL_CHUNK=1M",
                   "ombrel: error: OMBREL_CHUNK '1M': expected a multiple of 4096 from 65536 to 268435456 bytes; "
                   "recording is off"},
        BadSetting{"OutputEmpty", "OMBREL_OUTPUT=", "ombrel: error: OMBREL_OUTPUT '': expected a file path; recording is off"},
        BadSetting{"OutputInAMissingFolder", "OMBREL_OUTPUT=/nonexistent/folder/t.trace",
                   "ombrel: error: trace file '/nonexistent/folder/t.trace': No such file or directory; recording is off"},
        // Control characters reach the terminal escaped, never as commands.
        BadSetting{"RecordWithControlCharacters", "OMBREL_RECORD=\x1b[2J\a",
                   "ombrel: error: OMBREL_RECORD '\\x1b[2J\\x07': expected 0 or 1; recording is off"},
        BadSetting{"OutputWithControlCharacters", "OMBREL_OUTPUT=/nonexistent/\x1b]0;x\a\\/t.trace",
                   "ombrel: error: trace file '/nonexistent/\\x1b]0;x\\x07\\\\/t.trace': No such file or directory; "
                   "recording is off"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Settings, RecordZeroWritesNoTraceAndPrintsNothing) {
  TemporaryFolder folder;
  const auto result = run({.argv = {THREEWORKERS}, .working_directory = folder.path(),
                           .environment_additions = {"OMBREL_RECORD=0"}});
  expect_program_output(result);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(traces_in(folder.path()).empty());
}

// Which settings make a recording, and where it goes. A probed program run
// with none of them records nothing and says nothing, so that its own tests
// and checks leave no trace files behind.
struct RecordingCase {
  const char* name;
  std::vector<std::string> settings;
  const char* trace;  // the one trace file in the working folder; "%p" the pid, empty: none
};

class WhatRecords : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(WhatRecords, OnlyAnAskedForRecordingMakesATrace) {
  TemporaryFolder folder;
  // The case's settings alone: none the test itself was started with.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("OMBREL_", 0) != 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), GetParam().settings.begin(), GetParam().settings.end());
  const auto result = run({.argv = {THREEWORKERS}, .working_directory = folder.path(), .environment = environment});
  expect_program_output(result);
  EXPECT_EQ(result.err, "");
  const auto names = traces_in(folder.path());
  if (!*GetParam().trace) {
    EXPECT_TRUE(names.empty()) << names.front();
    return;
  }
  ASSERT_EQ(names.size(), 1u);
  const auto trace = Trace::open(folder.file(names[0]));
  std::string expected = GetParam().trace;
  if (const auto at = expected.find("%p"); at != std::string::npos) {
    expected.replace(at, 2, std::to_string(trace.header().pid));
  }
  EXPECT_EQ(names[0], expected);
  EXPECT_FALSE(trace.threads().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, WhatRecords,
    ::testing::Values(RecordingCase{"NoSetting", {}, ""},
                      RecordingCase{"OnlyTheChunkSize", {"OMBREL_CHUNK=65536"}, ""},
                      RecordingCase{"RecordOne", {"OMBREL_RECORD=1"}, "ombrel-%p.trace"},
                      RecordingCase{"AnOutput", {"OMBREL_OUTPUT=run.trace"}, "run.trace"},
                      RecordingCase{"RecordOneAndAnOutput", {"OMBREL_RECORD=1", "OMBREL_OUTPUT=run.trace"}, "run.trace"},
                      RecordingCase{"RecordZeroWinsOverAnOutput", {"OMBREL_RECORD=0", "OMBREL_OUTPUT=run.trace"}, ""}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Settings, RecordOneNamesTheTraceAfterThePidInTheWorkingFolder) {
  TemporaryFolder folder;
  const auto result = run({.argv = {THREEWORKERS}, .working_directory = folder.path(),
                           .environment_additions = {"OMBREL_RECORD=1"}});
  expect_program_output(result);
  EXPECT_EQ(result.err, "");
  const auto names = traces_in(folder.path());
  ASSERT_EQ(names.size(), 1u);
  const auto trace = Trace::open(folder.file(names[0]));
  EXPECT_EQ(names[0], "ombrel-" + std::to_string(trace.header().pid) + ".trace");
  EXPECT_EQ(fs::canonical(trace.header().executable.path), fs::canonical(THREEWORKERS));
  EXPECT_EQ(trace.header().pointer_size, sizeof(void*));
  EXPECT_FALSE(trace.header().executable.build_id.empty());
  // Each of the seven probes has its slots, all bound at load. (A non-PIE
  // i386 data reference holds the program's own PLT entry, not the library's
  // address, so the values of one name may differ.)
  std::map<std::string, std::set<std::uint64_t>> probe_slots;
  for (const auto& slot : trace.header().imports) {
    if (slot.name.rfind("_CAP_", 0) == 0) probe_slots[slot.name].insert(slot.value);
  }
  ASSERT_EQ(probe_slots.size(), 7u);
  for (const auto& [name, values] : probe_slots) EXPECT_EQ(values.count(0), 0u) << name;
}

// threeworkers copied beside its libraries into a fresh folder, so that its
// $ORIGIN run path finds only what the test puts there.
struct ImportCase {
  const char* name;
  const char* library;  // copied in as libOmbrel110.so; empty: none
  const char* missing;  // what the loader must name
};

class LoadTimeImport : public ::testing::TestWithParam<ImportCase> {};

TEST_P(LoadTimeImport, TheProgramDoesNotStart) {
  TemporaryFolder folder;
  fs::copy_file(THREEWORKERS, folder.file("threeworkers"));
  fs::copy_file(std::string(BUILD_FOLDER) + "/libplatform.so", folder.file("libplatform.so"));
  if (*GetParam().library) fs::copy_file(GetParam().library, folder.file("libOmbrel110.so"));
  const auto result = run({.argv = {folder.file("threeworkers")}, .working_directory = folder.path()});
  EXPECT_FALSE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(GetParam().missing), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(folder.file("DoWork_with_Files.bin")));
}

INSTANTIATE_TEST_SUITE_P(Imports, LoadTimeImport, ::testing::ValuesIn(std::vector<ImportCase>{LACKING_CASES}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(LoadTimeImportControl, TheSameCopyWithTheRealLibraryRuns) {
  TemporaryFolder folder;
  for (const char* name : {"threeworkers", "libplatform.so", "libOmbrel110.so"}) {
    fs::copy_file(std::string(BUILD_FOLDER) + "/" + name, folder.file(name));
  }
  expect_program_output(run({.argv = {folder.file("threeworkers")}, .working_directory = folder.path()}));
}

}  // namespace
