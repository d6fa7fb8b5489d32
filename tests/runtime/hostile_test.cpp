// The runtime under conditions it does not choose: what is at the trace path
// already, a second recording on the same path, a trace cut short while it is
// written, a full file system, a signal storm, and exceptions in recursion.
// The program never dies or changes its output, and what the trace lacks it
// says it lacks.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "event_pattern.h"
#include "subprocess.h"
#include "trace/reader.h"

namespace {

namespace fs = std::filesystem;
using ombrel::trace::Event;
using ombrel::probes::Kind;
using ombrel::trace::Trace;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TemporaryFolder;

std::vector<Event> read_all(const Trace& trace, const ombrel::trace::ThreadInfo& thread) {
  std::vector<Event> events;
  auto stream = trace.events(thread);
  Event event;
  while (stream.next(event)) events.push_back(event);
  return events;
}

// The thread's events are the first ones of stream `stream`, in order.
void expect_stream_prefix(const std::vector<Event>& events, unsigned stream) {
  for (unsigned i = 0; i < events.size(); ++i) {
    const auto expected = event_pattern::event(stream, i);
    ASSERT_EQ(static_cast<unsigned>(events[i].kind), expected.kind) << "stream " << stream << " event " << i;
    ASSERT_EQ(events[i].function, expected.function) << "stream " << stream << " event " << i;
    ASSERT_EQ(events[i].destination, expected.destination) << "stream " << stream << " event " << i;
  }
}

std::uint64_t end_of_chunks(const Trace& trace) {
  std::uint64_t end = 0;
  for (const auto& thread : trace.threads()) {
    for (std::size_t i = 0; i < thread.chunk_offsets.size(); ++i) {
      end = std::max(end, thread.chunk_offsets[i] + thread.chunk_sizes[i]);
    }
  }
  return end;
}

std::uint64_t first_chunk(const Trace& trace) {
  std::uint64_t first = ~std::uint64_t{0};
  for (const auto& thread : trace.threads()) {
    for (const auto offset : thread.chunk_offsets) first = std::min(first, offset);
  }
  return first;
}

int stream_of(const std::vector<Event>& events) {
  if (events.empty()) return -1;
  return static_cast<int>((events.front().function - 0x08100000u) / 0x00100000u);
}

RunResult run_writer(const std::string& folder, const std::string& output, unsigned threads, unsigned events,
                     const std::string& ending, const std::string& chunk = "65536") {
  return run({.argv = {PROBE_WRITER, std::to_string(threads), std::to_string(events), ending},
              .working_directory = folder,
              .environment_additions = {"OMBREL_OUTPUT=" + output, "OMBREL_CHUNK=" + chunk}});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What may already be at the trace path. Run as root where root can (the
// case the runtime must be careful in), in a sticky world-writable folder.
struct PathCase {
  const char* name;
  // Puts something at folder/t.trace; false: cannot here (skip).
  bool (*plant)(const TemporaryFolder& folder);
  bool replaced;      // the trace goes to t.trace itself
  const char* cause;  // the warning's cause when it does not
  const char* victim;  // a file that must keep its content ("" for none)
};

constexpr const char* kVictimText = "root's secret\n";

bool plant_victim(const TemporaryFolder& folder) {
  testing_support::write_file(folder.file("victim"), kVictimText);
  return ::chmod(folder.file("victim").c_str(), 0600) == 0;
}

bool plant_a_finished_trace(const TemporaryFolder& folder, const std::string& at) {
  const auto result = run_writer(folder.path(), at, 1, 100, "return");
  return result.exited && result.exit_status == 0 && fs::exists(at);
}

const PathCase kPathCases[] = {
    {"Nothing", [](const TemporaryFolder&) { return true; }, true, "", ""},
    {"SymlinkToAnotherFile",
     [](const TemporaryFolder& f) { return plant_victim(f) && ::symlink("victim", f.file("t.trace").c_str()) == 0; },
     false, "a symbolic link, not followed", "victim"},
    {"DanglingSymlink",
     [](const TemporaryFolder& f) { return ::symlink("victim", f.file("t.trace").c_str()) == 0; }, false,
     "a symbolic link, not followed", ""},
    {"FileThatIsNotATrace",
     [](const TemporaryFolder& f) {
       testing_support::write_file(f.file("t.trace"), kVictimText);
       return true;
     },
     false, "not a trace", "t.trace"},
    {"AnotherUsersTrace",
     [](const TemporaryFolder& f) {
       return ::geteuid() == 0 && plant_a_finished_trace(f, f.file("t.trace")) &&
              ::chown(f.file("t.trace").c_str(), 65534, 65534) == 0;
     },
     false, "owned by another user", ""},
    {"AFinishedTraceOfOurs", [](const TemporaryFolder& f) { return plant_a_finished_trace(f, f.file("t.trace")); },
     true, "", ""},
};

class TracePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(TracePath, NeverFollowsALinkNorReplacesWhatIsNotAFinishedTraceOfOurs) {
  TemporaryFolder folder;
  ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
  if (!GetParam().plant(folder)) GTEST_SKIP() << "cannot set the case up here (needs root)";
  const std::string victim = *GetParam().victim ? folder.file(GetParam().victim) : "";
  const std::string victim_before = victim.empty() ? "" : testing_support::read_file(victim);
  const auto result = run_writer(folder.path(), folder.file("t.trace"), 1, 1000, "return");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();

  std::string trace_path = folder.file("t.trace");
  if (GetParam().replaced) {
    EXPECT_EQ(result.err, "");
  } else {
    // One line that names the path asked for, why, and where the trace went.
    std::smatch match;
    const std::regex line("^ombrel: warning: trace file '([^']*)': ([^;]*); recording to '([^']*)'\n$");
    ASSERT_TRUE(std::regex_match(result.err, match, line)) << result.err;
    EXPECT_EQ(match[1].str(), folder.file("t.trace"));
    EXPECT_EQ(match[2].str(), GetParam().cause);
    trace_path = match[3].str();
    EXPECT_NE(trace_path, folder.file("t.trace"));
    EXPECT_EQ(fs::path(trace_path).parent_path(), fs::path(folder.path()));
  }
  if (!victim.empty()) {
    EXPECT_EQ(testing_support::read_file(victim), victim_before) << "the file at the path was changed";
  }
  struct stat status{};
  ASSERT_EQ(::lstat(trace_path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  const auto trace = Trace::open(trace_path);
  ASSERT_EQ(trace.threads().size(), 1u);
  EXPECT_EQ(read_all(trace, trace.threads()[0]).size(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Planted, TracePath, ::testing::ValuesIn(kPathCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A path that names no file: the null device keeps nothing, anything else
// that cannot hold a trace is refused. Either way nothing is made at the
// path or beside it: in /dev (as root) that would be a file among devices.
struct NotAFileCase {
  const char* name;
  // The path to record to, set up in `folder` where it is the test's own;
  // empty: it cannot be set up here.
  std::string (*path)(const TemporaryFolder& folder);
  const char* cause;  // the error's cause; nullptr: nothing is said or kept
};

const NotAFileCase kNotAFileCases[] = {
    {"NullDevice", [](const TemporaryFolder&) { return std::string("/dev/null"); }, nullptr},
    {"LinkToTheNullDevice",
     [](const TemporaryFolder& f) {
       return ::symlink("/dev/null", f.file("t.trace").c_str()) == 0 ? f.file("t.trace") : std::string();
     },
     nullptr},
    {"FullDevice", [](const TemporaryFolder&) { return std::string("/dev/full"); }, "a character device, not a file"},
    {"RootFolder", [](const TemporaryFolder&) { return std::string("/"); }, "a folder, not a file"},
    {"Folder",
     [](const TemporaryFolder& f) {
       return fs::create_directory(f.file("t.trace")) ? f.file("t.trace") : std::string();
     },
     "a folder, not a file"},
    {"Fifo",
     [](const TemporaryFolder& f) {
       return ::mkfifo(f.file("t.trace").c_str(), 0600) == 0 ? f.file("t.trace") : std::string();
     },
     "a FIFO, not a file"},
};

// The entries of `folder` whose names begin with `prefix`.
std::set<std::string> entries_beginning(const std::string& folder, const std::string& prefix) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  return names;
}

class NotAFilePath : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(NotAFilePath, TheNullDeviceKeepsNothingAndAnythingElseIsRefusedWithNothingMadeBesideIt) {
  TemporaryFolder folder;
  const std::string path = GetParam().path(folder);
  if (path.empty()) GTEST_SKIP() << "cannot set the case up here";
  const fs::path where(path);
  // What a name beside the path would begin with ("t.trace" -> "t.", "/" -> ".").
  const std::string stem = where.has_filename() ? where.stem().string() : "";
  const std::string parent = where.has_filename() ? where.parent_path().string() : where.string();
  const auto before = entries_beginning(parent, stem + ".");
  const auto result = run_writer(folder.path(), path, 1, 1000, "return");
  const auto after = entries_beginning(parent, stem + ".");
  std::vector<std::string> made;
  for (const auto& name : after) {
    if (before.count(name) == 0) made.push_back(name);
  }
  for (const auto& name : made) fs::remove(fs::path(parent) / name);  // a failure leaves nothing in /dev either
  EXPECT_TRUE(made.empty()) << "made " << fs::path(parent) / made.front();
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  if (GetParam().cause == nullptr) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.err,
              "ombrel: error: trace file '" + path + "': " + GetParam().cause + "; recording is off\n");
  }
  std::vector<std::string> kept = entries_of(folder.path());
  kept.erase(std::remove(kept.begin(), kept.end(), "t.trace"), kept.end());
  EXPECT_TRUE(kept.empty()) << kept.front();
}

INSTANTIATE_TEST_SUITE_P(Paths, NotAFilePath, ::testing::ValuesIn(kNotAFileCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(TracePathSetting, PercentPIsTheProcessId) {
  TemporaryFolder folder;
  const auto result = run_writer(folder.path(), folder.file("run-%p.trace"), 1, 100, "return");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.err, "");
  const auto names = entries_of(folder.path());
  ASSERT_EQ(names.size(), 1u);
  const auto trace = Trace::open(folder.file(names[0]));
  EXPECT_EQ(names[0], "run-" + std::to_string(trace.header().pid) + ".trace");
}

// A recorded program that starts a recorded copy of itself with the same
// environment: the child finds the path held by a live recording and takes
// its own name; both traces are whole.
TEST(SharedPath, AChildWithTheSameOutputGetsItsOwnTrace) {
  TemporaryFolder folder;
  constexpr unsigned kEvents = 200000;
  const auto result = run_writer(folder.path(), folder.file("t.trace"), 1, kEvents, "spawn");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  const auto lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_NE(lines[0].find("in use by a live recording; recording to '"), std::string::npos) << lines[0];
  const auto names = entries_of(folder.path());
  ASSERT_EQ(names.size(), 2u);
  std::set<std::uint32_t> pids;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto trace = Trace::open(folder.file(name));
    pids.insert(trace.header().pid);
    ASSERT_EQ(trace.threads().size(), 1u);
    const auto events = read_all(trace, trace.threads()[0]);
    EXPECT_EQ(events.size(), kEvents);
    expect_stream_prefix(events, 0);
    EXPECT_EQ(trace.threads()[0].lost_events, 0u);
  }
  EXPECT_EQ(pids.size(), 2u);
}

// Someone cuts the trace to nothing while the program records: the program
// runs to its end with its output, and one line says recording stopped. The
// program's own SIGBUS handler still gets the program's own faults.
TEST(ShrunkTrace, TheProgramRunsOnAndOneLineSaysRecordingStopped) {
  TemporaryFolder folder;
  const auto result = run_writer(folder.path(), folder.file("t.trace"), 1, 100000, "truncate");
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out, "own handler ran\ndone\n");
  EXPECT_EQ(result.err, "ombrel: error: trace file '" + folder.file("t.trace") +
                            "': cut short by another process or user while recording; recording is off\n");
}

// Someone cuts the trace while four threads record, as `truncate` does:
// the program runs on with its output, the runtime says it once every
// time, and the trace still opens with each thread's first events. Cut to
// half, events are lost for certain and the trace says where; grown back
// at once, no store can fault, and the chunks' headers are what tell.
TEST(ShrunkTrace, ACutWhileThreadsRecordIsSaidEveryTimeAndTheEventsBeforeItRead) {
  constexpr unsigned kEvents = 400000;
  constexpr int kRuns = 3;
  // Main alone: nothing stores between the cut and the file's growing back.
  const std::pair<std::string, unsigned> cases[] = {
      {"cut-end", 4}, {"cut-half", 4}, {"cut-and-regrow", 4}, {"cut-and-regrow", 1}};
  for (const auto& [ending, threads] : cases) {
    const unsigned kThreads = threads;
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(ending + " with " + std::to_string(threads) + " threads, run " + std::to_string(run));
      TemporaryFolder folder;
      const std::string path = folder.file("t.trace");
      const auto result = run_writer(folder.path(), path, kThreads, kEvents, ending);
      ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
      EXPECT_EQ(result.out, "done\n");
      EXPECT_EQ(result.err, "ombrel: error: trace file '" + path +
                                "': cut short by another process or user while recording; recording is off\n");
      try {
        const auto trace = Trace::open(path);
        if (ending == "cut-half") {
          EXPECT_TRUE(trace.cut_short());
        }
        std::uint64_t events = 0;
        for (const auto& thread : trace.threads()) {
          const auto read = read_all(trace, thread);
          // Thread 0 is main, which writes stream 0; the others stream 1.. in any order of start.
          if (thread.tid == trace.header().pid) {
            expect_stream_prefix(read, 0);
          } else {
            bool matched = false;
            for (unsigned stream = 1; stream < kThreads && !matched && !read.empty(); ++stream) {
              const auto first = event_pattern::event(stream, 0);
              if (read[0].function != first.function) continue;
              matched = true;
              expect_stream_prefix(read, stream);
            }
            EXPECT_TRUE(matched || read.empty()) << "thread " << thread.index;
          }
          events += read.size();
        }
        EXPECT_GT(events, 0u);
      } catch (const ombrel::trace::TraceError& error) {
        ADD_FAILURE() << error.what();
      }
    }
  }
}

// A tmpfs of 8 MiB, mounted for the test.
class SmallFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  TemporaryFolder folder_;
  bool mounted_ = false;
};

// Four threads write far more than fits, in chunks that grow from 64 KiB:
// up to 1 MiB, and up to 8 MiB, the whole file system, so that the larger
// sizes can never be made and the threads go on in the sizes that can. They
// use the space there is, every event is either in the trace or counted as
// given up, and the trace says when each thread stopped. Each thread goes on
// for tens of millions of events after it stopped: every one of them fails
// to reserve its words, and on i386 a cursor moved on by each (20 bytes)
// would come round the address space after some ten million and store
// wherever it landed.
class FullWithGrowingChunks : public SmallFileSystem, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Largest, FullWithGrowingChunks, ::testing::Values("1048576", "8388608"));

TEST_P(FullWithGrowingChunks, AFullFileSystemIsUsedUpAndTheStopIsInTheTrace) {
  constexpr unsigned kThreads = 4, kEvents = 30'000'000;
  const std::string path = folder_.file("t.trace");
  const auto result = run_writer(folder_.path(), path, kThreads, kEvents, "return", GetParam());
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  const auto lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];

  // A thread that starts late may find no chunk at all: the header counts
  // it and its events.
  const auto trace = Trace::open(path);
  ASSERT_TRUE(trace.header().stop.has_value());
  const auto& stop = *trace.header().stop;
  EXPECT_EQ(stop.error, static_cast<std::uint32_t>(ENOSPC));
  EXPECT_EQ(trace.threads().size() + stop.threads_without_chunk, kThreads);
  std::uint64_t chunks = 0, chunk_bytes = 0, accounted = stop.events_without_chunk;
  std::set<std::uint32_t> sizes;
  for (const auto& thread : trace.threads()) {
    SCOPED_TRACE("thread " + std::to_string(thread.index));
    const auto events = read_all(trace, thread);
    const int stream = stream_of(events);
    ASSERT_GE(stream, 0);
    expect_stream_prefix(events, static_cast<unsigned>(stream));
    EXPECT_EQ(events.size() + thread.lost_events, kEvents) << "events neither recorded nor counted";
    EXPECT_NE(thread.stop_ticks, 0u);
    EXPECT_EQ(thread.stop_error, static_cast<std::uint32_t>(ENOSPC));
    EXPECT_GE(thread.stop_ticks, stop.first_ticks);
    if (!events.empty()) {
      EXPECT_GE(thread.stop_ticks, events.back().ticks);
    }
    chunks += thread.chunk_offsets.size();
    for (const auto size : thread.chunk_sizes) {
      chunk_bytes += size;
      sizes.insert(size);
    }
    if (!thread.chunk_sizes.empty()) {
      EXPECT_EQ(thread.chunk_sizes[0], ombrel::trace_format::kFirstChunkSize) << "a thread starts small";
    }
    accounted += events.size() + thread.lost_events;
  }
  EXPECT_EQ(accounted, std::uint64_t{kThreads} * kEvents);
  // The chunks used take most of the 8 MiB, and no chunk that takes space
  // was left unused (prepared ones included).
  // Chunks of several sizes: at most one of the largest size beside the used
  // ones may still take space (a helper's, given back as it failed).
  const std::uint64_t largest = trace.header().chunk_size;
  EXPECT_EQ(fs::file_size(path), end_of_chunks(trace));
  EXPECT_GE(chunk_bytes, 6u << 20) << chunks << " chunks";
  EXPECT_GE(sizes.size(), 3u) << "chunks of several sizes";
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, first_chunk(trace) + chunk_bytes + largest)
      << "an unused chunk takes space";
  // The tools say so.
  for (const char* command : {"report", "check", "info"}) {
    if (!fs::exists(OMBREL_TOOL)) break;
    const auto shown = run({.argv = {OMBREL_TOOL, command, path}});
    EXPECT_NE(shown.out.find("note: recording stopped early from "), std::string::npos) << command << ": " << shown.out;
    EXPECT_NE(shown.out.find("could get no further chunk of the trace (No space left on device)"), std::string::npos)
        << command;
  }
}

// Threads that end give their chunks' unused space back: 200 short threads,
// one after another, each with a chunk of 1 MiB, all fit in 8 MiB.
TEST_F(SmallFileSystem, EndedThreadsGiveTheirUnusedSpaceBack) {
  constexpr unsigned kThreads = 200, kEvents = 50;
  const std::string path = folder_.file("t.trace");
  const auto result = run_writer(folder_.path(), path, kThreads, kEvents, "mappings", "1048576");
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.err, "");
  const auto trace = Trace::open(path);
  EXPECT_FALSE(trace.header().stop.has_value());
  ASSERT_EQ(trace.threads().size(), kThreads);
  for (const auto& thread : trace.threads()) {
    EXPECT_EQ(read_all(trace, thread).size(), kEvents) << "thread " << thread.index;
    EXPECT_EQ(thread.lost_events, 0u) << "thread " << thread.index;
  }
  // Each short thread has one chunk of the first, small size: the file's
  // size counts that, and its space on disk only the pages used.
  for (const auto& thread : trace.threads()) {
    ASSERT_EQ(thread.chunk_sizes.size(), 1u) << "thread " << thread.index;
    EXPECT_EQ(thread.chunk_sizes[0], ombrel::trace_format::kFirstChunkSize) << "thread " << thread.index;
  }
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_GE(static_cast<std::uint64_t>(status.st_size), std::uint64_t{kThreads} * ombrel::trace_format::kFirstChunkSize);
  EXPECT_LT(static_cast<std::uint64_t>(status.st_size), std::uint64_t{kThreads} * 2 * ombrel::trace_format::kFirstChunkSize)
      << "short threads take small chunks";
  EXPECT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, 8u << 20) << "space the file still takes";
}

// Threads with 8 MiB stacks alive together in a 4 GiB address space (an
// x86-64 process gets one of that size by its limit): the recorder's share
// of it must leave the program nearly every thread it starts without
// recording, and a thread it cannot serve is counted, not recorded, with
// one line. What it maps of the trace once every thread has made its calls
// stays within three times its chunk budget (1/128 of the space): the
// threads' chunks, the backlog the helpers have yet to unmap, and what is
// in flight.
TEST(ManyThreads, TheProgramStartsNearlyAsManyRecordedAndTheThreadsNotRecordedAreCounted) {
  TemporaryFolder folder;
  const auto run_threads = [&](const std::string& setting) {
    return run({.argv = {MANY_THREADS, "2000", "20000", "8192"},
                .working_directory = folder.path(),
                .environment_additions = {setting},
                .address_space_limit = sizeof(void*) == 8 ? std::optional<std::uint64_t>(4ull << 30) : std::nullopt});
  };
  const auto started = [](const RunResult& result) {
    std::smatch match;
    return std::regex_search(result.out, match, std::regex("started ([0-9]+)")) ? std::stoul(match[1]) : 0ul;
  };
  const auto plain = run_threads("OMBREL_RECORD=0");
  ASSERT_TRUE(plain.exited && plain.exit_status == 0) << plain.describe();
  const auto recorded = run_threads("OMBREL_OUTPUT=" + folder.file("t.trace"));
  ASSERT_TRUE(recorded.exited && recorded.exit_status == 0) << recorded.describe();
  const unsigned long most = started(plain), threads = started(recorded);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(recorded.out, match, std::regex("trace mapped ([0-9]+)"))) << recorded.out;
  const std::uint64_t mapped = std::stoull(match[1]);
  std::printf("threads started: %lu plain, %lu recorded; %.1f MiB of the trace mapped\n", most, threads,
              static_cast<double>(mapped) / (1 << 20));
  ASSERT_GT(most, 100u) << plain.out;
  EXPECT_GE(threads, most - most / 25) << "the recorder took the address space the program's threads needed";
  EXPECT_LE(mapped, 3 * (4ull << 30) / 128) << "the recorder's chunks outgrew their budget";

  const auto trace = Trace::open(folder.file("t.trace"));
  const auto& stop = trace.header().stop;
  const std::uint64_t unserved = stop ? stop->threads_without_chunk : 0;
  std::uint64_t stopped = 0;
  for (const auto& thread : trace.threads()) stopped += thread.stop_ticks != 0;
  // Every thread of the program (and main) is in the trace or counted in it.
  EXPECT_EQ(trace.threads().size() + unserved, threads + 1);
  if (unserved + stopped == 0) {
    EXPECT_EQ(recorded.err, "");
  } else {
    EXPECT_TRUE(std::regex_match(
        recorded.err, std::regex("ombrel: error: trace file '[^']*': the address space is running short \\(less than "
                                 "[0-9]+ MiB left\\); threads that need more of it are counted, not recorded, and "
                                 "the trace says how many\n")))
        << recorded.err;
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->error, static_cast<std::uint32_t>(ENOMEM));
    if (unserved > 0) {
      EXPECT_GT(stop->events_without_chunk, 0u);
    }
  }
}

// An interval timer whose handler calls instrumented code, against a loop of
// instrumented calls, with small chunks so that the handler often lands in
// a probe that switches chunks. Every 100 us; every 10 us, where the handler
// may not have returned before the timer fires again; and in bursts of a
// thousand runs back to back, each inside whatever the first interrupted,
// often a probe: the handler's events then fill chunk after chunk while
// that probe waits. No event is lost, the sequence checks, and every entry
// of the handler, and nothing else, is marked asynchronous.
struct StormCase {
  const char* name;
  std::vector<std::string> arguments;
};

const StormCase kStormCases[] = {
    {"Every100us", {"timer", "2000000"}},
    {"Every10us", {"storm", "20000", "10", "1"}},
    {"BurstsOf1000", {"storm", "50000", "100", "1000"}},
};

void PrintTo(const StormCase& c, std::ostream* out) { *out << c.name; }

class SignalStorm : public ::testing::TestWithParam<StormCase> {};

INSTANTIATE_TEST_SUITE_P(Timers, SignalStorm, ::testing::ValuesIn(kStormCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_P(SignalStorm, NoEventIsLostAndTheHandlersEntriesAreAsynchronous) {
  TemporaryFolder folder;
  std::vector<std::string> argv{HOSTILE_PROGRAM};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto result = run({.argv = argv,
                           .environment_additions = {"OMBREL_OUTPUT=" + folder.file("t.trace"), "OMBREL_CHUNK=65536"}});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.err, "");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match, std::regex("on_alarm 0x([0-9a-f]+)\nalarms ([0-9]+)"))) << result.out;
  const std::uint64_t handler = std::stoull(match[1], nullptr, 16);
  const unsigned alarms = static_cast<unsigned>(std::stoul(match[2]));
  ASSERT_GT(alarms, 100u);
  const auto trace = Trace::open(folder.file("t.trace"));
  unsigned handler_entries = 0, async_entries = 0, nested = 0;
  for (const auto& thread : trace.threads()) {
    EXPECT_EQ(thread.lost_events, 0u) << "thread " << thread.index;
    for (const auto& event : read_all(trace, thread)) {
      const bool handler_entry = event.kind == ombrel::probes::Kind::Enter && event.function == handler;
      handler_entries += handler_entry;
      async_entries += event.async_entry;
      nested += event.nested;
      if (handler_entry) {
        ASSERT_TRUE(event.async_entry) << "at offset " << event.offset;
      } else {
        ASSERT_FALSE(event.async_entry) << "at offset " << event.offset;
      }
    }
  }
  EXPECT_EQ(handler_entries, alarms);
  EXPECT_EQ(async_entries, alarms);
  // Every exit where its entry left it, across the chunks the handler's
  // events moved the thread to.
  if (fs::exists(OMBREL_TOOL)) {
    const auto checked = run({.argv = {OMBREL_TOOL, "check", folder.file("t.trace")}});
    EXPECT_TRUE(checked.exited && checked.exit_status == 0) << checked.describe();
    EXPECT_NE(checked.out.find("violations: 0"), std::string::npos) << checked.out;
  }
  std::printf("signal storm: %u alarms, %u events recorded inside an interrupted probe\n", alarms, nested);
}

// Handler blocks in recursion: each says how many activations of its
// function were live when it ran.
TEST(HandlerBlocks, EachCountsItsFunctionsLiveActivations) {
  TemporaryFolder folder;
  const auto result = run({.argv = {HOSTILE_PROGRAM, "catch"},
                           .environment_additions = {"OMBREL_OUTPUT=" + folder.file("t.trace")}});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_NE(result.out.find("results 5 3 -1 -1"), std::string::npos) << result.out;
  std::map<std::string, std::uint64_t> address;
  for (const char* name : {"catcher", "nest", "outer"}) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, std::regex(std::string(name) + " 0x([0-9a-f]+)\n"))) << name;
    address[name] = std::stoull(match[1], nullptr, 16);
  }
  const auto trace = Trace::open(folder.file("t.trace"));
  ASSERT_EQ(trace.threads().size(), 1u);
  std::map<std::uint64_t, std::vector<std::uint32_t>> counts;
  for (const auto& event : read_all(trace, trace.threads()[0])) {
    if (event.kind == ombrel::probes::Kind::CatchOrFinally) counts[event.function].push_back(event.live_activations);
    if (event.kind != ombrel::probes::Kind::CatchOrFinally) {
      EXPECT_EQ(event.live_activations, 0u);
    }
  }
  // catcher: five catches, each in the only activation.
  EXPECT_EQ(counts[address["catcher"]], std::vector<std::uint32_t>(5, 1));
  // nest(5, 3): blocks at depth 1, 2 and 3 (a block that throws again may
  // be followed by its cleanup in the same activation): 5, then 4, then 3.
  auto nest = counts[address["nest"]];
  nest.erase(std::unique(nest.begin(), nest.end()), nest.end());
  EXPECT_EQ(nest, (std::vector<std::uint32_t>{5, 4, 3}));
  // outer(1) catches with one live, outer(2)'s inner outer(1) with two.
  EXPECT_EQ(counts[address["outer"]], (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
