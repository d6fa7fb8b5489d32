// Ombrel110.dll under Wine: what it exports, what it records of a program
// that calls the probes in a known script (main thread and a worker, many
// chunks, a process ended by ExitProcess while a thread records), that the
// real program runs as without probes, and the trace file's choice when its
// path is taken, held, another user's or cannot be made: one line on
// standard error, and the program's run unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pe_image.h"
#include "program_cases.h"
#include "report_lines.h"
#include "subprocess.h"
#include "trace/reader.h"
#include "wine_run.h"

namespace image = ombrel::image;

namespace {

namespace fs = std::filesystem;
using ombrel::probes::Kind;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TemporaryFolder;
using windows_tests::build_file;
using windows_tests::console_text;
using windows_tests::program_stderr;
using windows_tests::run_under_wine;

// Small chunks, so that a short script crosses many of them.
constexpr const char* kSmallChunks = "OMBREL_CHUNK=65536";

struct Step {
  ombrel::probes::Kind kind;
  std::uint64_t function;
  std::uint64_t destination = 0;
  // Compares all three members, so a one-argument event equals its scripted step only if it
  // decodes with destination 0.
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& step) {
  os << ombrel::probes::event_word(step.kind) << " 0x" << std::hex << step.function;
  if (step.destination != 0) os << " -> 0x" << step.destination;
  return os << std::dec;
}

// probe_calls.exe's "name=0x..." lines.
std::map<std::string, std::uint64_t> printed_addresses(const std::string& out) {
  std::map<std::string, std::uint64_t> addresses;
  // The optional \r takes both the console's line ends and plain ones. The digits are captured
  // without their 0x and converted in base 16.
  static const std::regex line(R"(([a-z_]+)=0x([0-9a-f]+)\r?\n)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    addresses[(*it)[1]] = std::stoull((*it)[2], nullptr, 16);
  }
  return addresses;
}

// Drains each thread's events into a vector of its own, in the trace's thread order, and checks
// the times on the way. A time that runs backwards fails the test but does not stop the decoding,
// so the caller still gets every step.
std::vector<std::vector<Step>> recorded_steps(const ombrel::trace::Trace& trace) {
  std::vector<std::vector<Step>> threads;
  for (const auto& thread : trace.threads()) {
    // This reference holds only until the next emplace_back, which may move the vectors; it is not
    // used beyond its own iteration.
    auto& steps = threads.emplace_back();
    auto events = trace.events(thread);
    std::uint64_t previous_ticks = 0;
    ombrel::trace::Event event;
    while (events.next(event)) {
      // Equal ticks are accepted, since two events may fall on the same tick; only a step back is
      // a failure.
      EXPECT_GE(event.ticks, previous_ticks) << "thread " << thread.index << ", event " << steps.size();
      previous_ticks = event.ticks;
      steps.push_back({event.kind, event.function, event.destination});
    }
  }
  return threads;
}

// The worker's script (probe_calls.cpp), `rounds` times; without its last
// step when the process ends first.
std::vector<Step> worker_script(const std::map<std::string, std::uint64_t>& at, long rounds, bool to_the_end) {
  const auto self = at.at("worker");
  std::vector<Step> steps{{ombrel::probes::Kind::Enter, self}, {ombrel::probes::Kind::CatchOrFinally, self}};
  for (long round = 0; round < rounds; ++round) {
    steps.push_back({ombrel::probes::Kind::Start, self, at.at("outside_one")});
    steps.push_back({ombrel::probes::Kind::End, self});
    steps.push_back({ombrel::probes::Kind::TailMerge, self, at.at("outside_two")});
    steps.push_back({ombrel::probes::Kind::BackStop, self});
    steps.push_back({ombrel::probes::Kind::Enter, at.at("callee")});
    steps.push_back({ombrel::probes::Kind::Exit, at.at("callee")});
  }
  if (to_the_end) steps.push_back({ombrel::probes::Kind::Exit, self});
  return steps;
}

std::vector<Step> main_script(const std::map<std::string, std::uint64_t>& at, bool exit_process) {
  const auto self = at.at("main");
  std::vector<Step> steps{{ombrel::probes::Kind::Enter, self},
                          {ombrel::probes::Kind::Start, self, at.at("outside_one")},
                          {ombrel::probes::Kind::End, self},
                          {ombrel::probes::Kind::Start, self, at.at("outside_two")}};
  if (!exit_process) {
    steps.push_back({ombrel::probes::Kind::End, self});
    steps.push_back({ombrel::probes::Kind::Exit, self});
  }
  return steps;
}

// The thread whose first step is `first`.
const std::vector<Step>* thread_starting(const std::vector<std::vector<Step>>& threads, const Step& first) {
  // Finding a thread by its first step makes the order of threads in the trace irrelevant. The
  // result points into `threads`, which must outlive it, and is null if no thread matches. An
  // empty thread is passed over, as front() needs an element.
  for (const auto& steps : threads) {
    if (!steps.empty() && steps.front() == first) return &steps;
  }
  return nullptr;
}

RunResult run_probe_calls(const std::string& folder, std::vector<std::string> arguments,
                          std::vector<std::string> environment) {
  // The program runs inside the folder, so a relative OMBREL_OUTPUT such as run.trace ends up
  // there, where the tests look for it.
  return run_under_wine({.program = "probe_calls.exe",
                         .arguments = std::move(arguments),
                         .working_directory = folder,
                         .environment = std::move(environment)});
}

RunResult run_tool(const std::vector<std::string>& arguments) {
  const char* tool = std::getenv("OMBREL_TOOL");
  // Without the variable there is no tool to start; the exception fails the calling test with the
  // reason instead of passing a null pointer on as argv[0].
  if (tool == nullptr) throw std::runtime_error("OMBREL_TOOL is not set: run through ctest");
  testing_support::RunOptions options;
  options.argv = {tool};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  return testing_support::run(options);
}

std::string seven_probe_names_text() {
  std::string text;
  for (const auto kind : ombrel::probes::kAllKinds) {
    text += std::string(ombrel::probes::probe_name(kind)) + " ";
  }
  return text;
}

TEST(WindowsDll, ExportsTheSevenProbesUndecoratedAndNothingElse) {
  const auto dll = image::open_pe_image(build_file("Ombrel110.dll"));
  EXPECT_EQ(dll->export_dll_name(), "Ombrel110.dll");
  std::set<std::string> exported;
  for (const auto& entry : dll->exports()) exported.insert(entry.name);
  std::set<std::string> probes;
  for (const auto kind : ombrel::probes::kAllKinds) {
    probes.insert(std::string(ombrel::probes::probe_name(kind)));
  }
  EXPECT_EQ(dll->exports().size(), probes.size()) << seven_probe_names_text();
  EXPECT_EQ(exported, probes);
  // The win32 thread model: no POSIX thread layer underneath.
  for (const auto& import : dll->imports()) EXPECT_EQ(import.dll.find("winpthread"), std::string::npos) << import.dll;
}

TEST(WindowsRecording, EachThreadsEventsDecodeToItsScript) {
  TemporaryFolder folder;
  constexpr long kRounds = 20000;  // 120,000 events of the worker's: about 15 chunks of 64 KiB
  const auto result = run_probe_calls(folder.path(), {std::to_string(kRounds)}, {"OMBREL_OUTPUT=run.trace", kSmallChunks});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(program_stderr(result.err), "");
  const auto at = printed_addresses(result.out);
  ASSERT_EQ(at.size(), 5u) << result.out;

  const auto trace = ombrel::trace::Trace::open(folder.file("run.trace"));
  const auto& header = trace.header();
  EXPECT_EQ(header.pointer_size, 4u);
  EXPECT_EQ(header.chunk_size, 65536u);
  // Paths as Windows gives them: the build folder through Wine's drive Z:.
  EXPECT_EQ(header.executable.path, "Z:" + std::regex_replace(build_file("probe_calls.exe"), std::regex("/"), "\\"));
  EXPECT_EQ(header.executable.build_id, image::open_pe_image(build_file("probe_calls.exe"))->build_id());
  const auto dll = std::find_if(header.modules.begin(), header.modules.end(),
                                [](const auto& module) { return module.path.ends_with("\\Ombrel110.dll"); });
  ASSERT_NE(dll, header.modules.end());
  EXPECT_EQ(dll->build_id, image::open_pe_image(build_file("Ombrel110.dll"))->build_id());
  std::set<std::string> imported;
  for (const auto& slot : header.imports) imported.insert(slot.name);
  for (const auto kind : ombrel::probes::kAllKinds) {
    EXPECT_TRUE(imported.count(std::string(ombrel::probes::probe_name(kind))))
        << "import slots of the seven probes: " << seven_probe_names_text();
  }
  EXPECT_TRUE(trace.calibration().calibrated());

  const auto threads = recorded_steps(trace);
  ASSERT_EQ(threads.size(), 2u);
  const auto expected_main = main_script(at, false);
  const auto expected_worker = worker_script(at, kRounds, true);
  const auto* main_steps = thread_starting(threads, expected_main.front());
  const auto* worker_steps = thread_starting(threads, expected_worker.front());
  ASSERT_TRUE(main_steps && worker_steps);
  EXPECT_EQ(*main_steps, expected_main);
  ASSERT_EQ(worker_steps->size(), expected_worker.size());
  EXPECT_TRUE(*worker_steps == expected_worker);
  for (const auto& thread : trace.threads()) EXPECT_EQ(thread.lost_events, 0u) << "thread " << thread.index;

  // The host's tools read it.
  for (const char* command : {"dump", "info"}) {
    SCOPED_TRACE(command);
    const auto read = run_tool({command, folder.file("run.trace")});
    EXPECT_TRUE(read.exited && read.exit_status == 0) << read.describe();
  }
}

TEST(WindowsRecording, ExitProcessWhileAWorkerRecordsLeavesAReadableTrace) {
  TemporaryFolder folder;
  const auto result =
      run_probe_calls(folder.path(), {"0", "exit-process"}, {"OMBREL_OUTPUT=run.trace", kSmallChunks});
  ASSERT_TRUE(result.exited && result.exit_status == 7) << result.describe();
  EXPECT_EQ(program_stderr(result.err), "");
  const auto at = printed_addresses(result.out);
  ASSERT_EQ(at.size(), 5u) << result.out;

  const auto trace = ombrel::trace::Trace::open(folder.file("run.trace"));
  const auto threads = recorded_steps(trace);
  ASSERT_EQ(threads.size(), 2u);
  const auto expected_main = main_script(at, true);
  const auto* main_steps = thread_starting(threads, expected_main.front());
  ASSERT_TRUE(main_steps);
  EXPECT_EQ(*main_steps, expected_main);
  // The worker was cut short wherever it was: its events are a prefix of its
  // endless script, and more than a chunk holds.
  const auto* worker_steps = thread_starting(threads, {ombrel::probes::Kind::Enter, at.at("worker")});
  ASSERT_TRUE(worker_steps);
  EXPECT_GT(worker_steps->size(), 65536u / 8);
  const long rounds = static_cast<long>(worker_steps->size() / 6 + 1);
  const auto script = worker_script(at, rounds, false);
  ASSERT_LE(worker_steps->size(), script.size());
  EXPECT_TRUE(std::equal(worker_steps->begin(), worker_steps->end(), script.begin()));
  const auto read = run_tool({"dump", folder.file("run.trace")});
  EXPECT_TRUE(read.exited && read.exit_status == 0) << read.describe();
}

// The sums, the data file and the exit status, with recording on as without
// the probes; the times in the lines are the run's own.
TEST(WindowsRecording, TheRealProgramRunsAsItsPlainTwin) {
  std::vector<std::string> masked;
  std::vector<std::string> data;
  for (const char* program : {"threeworkers-plain.exe", "threeworkers.exe"}) {
    SCOPED_TRACE(program);
    TemporaryFolder folder;
    const auto result = run_under_wine(
        {.program = program, .working_directory = folder.path(), .environment = {"OMBREL_OUTPUT=run.trace"}});
    ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
    EXPECT_EQ(program_stderr(result.err), "");
    const auto text = console_text(result.out);
    ASSERT_TRUE(text) << testing::PrintToString(result.out);
    const auto parsed = testing_support::parse_report_output(*text, 0b111, [](const auto& p) {
      return p.workers[0].sum == 999000 && p.workers[1].sum == 999000 && p.workers[2].sum == 0;
    });
    EXPECT_TRUE(parsed) << *text;
    data.push_back(read_file(folder.file("DoWork_with_Files.bin")));
    if (std::string(program) == "threeworkers.exe") {
      const auto trace = ombrel::trace::Trace::open(folder.file("run.trace"));
      EXPECT_EQ(trace.threads().size(), 4u);
      for (const auto& thread : trace.threads()) {
        auto events = trace.events(thread);
        ombrel::trace::Event first;
        ASSERT_TRUE(events.next(first));
        EXPECT_EQ(first.kind, ombrel::probes::Kind::Enter) << "thread " << thread.index;
      }
      // The probe sequences against the exe's placement, its path through
      // Wine's Z: drive.
      const auto check = run_tool({"check", folder.file("run.trace")});
      EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
      EXPECT_NE(check.out.find("violations: 0"), std::string::npos) << check.out;
    } else {
      EXPECT_FALSE(fs::exists(folder.file("run.trace")));
    }
  }
  EXPECT_EQ(data[0], testing_support::normal_data_file());
  EXPECT_EQ(data[1], data[0]);
}

// What is at the trace's path, or in its way, before the run.
enum class Before {
  Nothing,
  EarlierRun,  // a finished run of the program with the same setting
  OtherFile,   // a file of someone else's at the path
  HeldTrace,   // an earlier run's trace, that another process holds open
  OtherUsersTrace,  // an earlier run's trace, given to another user (needs root)
  Folder,      // a folder at the path
};

struct PathCase {
  const char* name;
  Before before;
  const char* output;  // OMBREL_OUTPUT
  // The trace's file name, <pid> for the program's process id; nullptr: the
  // run records nothing.
  const char* trace;
  // The one line on standard error, with <pid> as above; "" for none.
  const char* line;
};

// Googletest prints the parameter through this function; without it, it would show the struct's
// raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kPathCases[] = {
    {"NewFile", Before::Nothing, "run.trace", "run.trace", ""},
    {"FinishedTraceIsReplaced", Before::EarlierRun, "run.trace", "run.trace", ""},
    // Not two runs one after the other: Wine gives the next process the
    // process id that just ended.
    {"PidInTheName", Before::Nothing, "run-%p.trace", "run-<pid>.trace", ""},
    {"AnotherFileIsKept", Before::OtherFile, "run.trace", "run.<pid>.trace",
     "ombrel: warning: trace file 'run.trace': not a trace; recording to 'run.<pid>.trace'"},
    {"ATraceHeldOpenIsKept", Before::HeldTrace, "run.trace", "run.<pid>.trace",
     "ombrel: warning: trace file 'run.trace': in use by a live recording; recording to 'run.<pid>.trace'"},
    {"AnotherUsersTraceIsKept", Before::OtherUsersTrace, "run.trace", "run.<pid>.trace",
     "ombrel: warning: trace file 'run.trace': owned by another user; recording to 'run.<pid>.trace'"},
    // Messages print a backslash escaped, as every other byte that could
    // read as something else.
    {"MissingFolder", Before::Nothing, "missing\\run.trace", nullptr,
     "ombrel: error: trace file 'missing\\\\run.trace': No such file or directory; recording is off"},
    {"FolderIsRefused", Before::Folder, "run.trace", nullptr,
     "ombrel: error: trace file 'run.trace': a folder, not a file; recording is off"},
    {"NullDeviceRecordsNothing", Before::Nothing, "NUL", nullptr, ""},
};

std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// For example, run.<pid>.trace with process id 264 becomes run.264.trace. It serves both the file
// names and the warning lines.
std::string with_pid(const std::string& pattern, std::uint32_t pid) {
  return std::regex_replace(pattern, std::regex("<pid>"), std::to_string(pid));
}

class Conflicts : public ::testing::TestWithParam<PathCase> {};

TEST_P(Conflicts, OneLineAtMostAndTheProgramRunsUnchanged) {
  const PathCase& c = GetParam();
  TemporaryFolder folder;
  const std::string setting = std::string("OMBREL_OUTPUT=") + c.output;
  std::optional<std::uint64_t> earlier_start;
  const auto other_user = testing_support::unprivileged_uid();
  if (c.before == Before::OtherUsersTrace && !other_user) GTEST_SKIP() << "giving a file to another user needs root";
  if (c.before == Before::EarlierRun || c.before == Before::HeldTrace || c.before == Before::OtherUsersTrace) {
    const auto first = run_probe_calls(folder.path(), {"1"}, {setting});
    ASSERT_TRUE(first.exited && first.exit_status == 0) << first.describe();
    ASSERT_EQ(files_in(folder.path()).size(), 1u);
    earlier_start =
        ombrel::trace::Trace::open(folder.file(*files_in(folder.path()).begin())).header().start_realtime_ns;
    if (c.before == Before::OtherUsersTrace) {
      ASSERT_EQ(::chown(folder.file("run.trace").c_str(), *other_user, *other_user), 0) << std::strerror(errno);
    }
  } else if (c.before == Before::Folder) {
    fs::create_directory(folder.file("run.trace"));
  } else if (c.before == Before::OtherFile) {
    testing_support::write_file(folder.file("run.trace"), "the user's own notes\n");
  }
  const auto files_before = files_in(folder.path());
  const std::string path_before = fs::exists(folder.file("run.trace")) ? read_file(folder.file("run.trace")) : "";
  std::optional<windows_tests::FileHolder> holder;
  if (c.before == Before::HeldTrace) {
    holder.emplace(folder.path(), "run.trace", "read");
    ASSERT_TRUE(holder->held()) << "hold_file.exe did not open the trace";
  }
  const auto result = run_probe_calls(folder.path(), {"10"}, {setting});
  holder.reset();
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(printed_addresses(result.out).size(), 5u) << result.out;

  std::vector<std::string> added;
  for (const auto& name : files_in(folder.path())) {
    if (!files_before.count(name)) added.push_back(name);
  }
  if (c.trace == nullptr) {
    EXPECT_TRUE(added.empty()) << testing::PrintToString(added);
    EXPECT_EQ(program_stderr(result.err), *c.line ? std::string(c.line) + "\n" : "");
    return;
  }
  const bool replaces = std::string(c.trace) == "run.trace" && !files_before.empty();
  ASSERT_EQ(added.size(), replaces ? 0u : 1u) << testing::PrintToString(added);
  const std::string name = replaces ? "run.trace" : added.front();
  const auto trace = ombrel::trace::Trace::open(folder.file(name));
  const std::uint32_t pid = trace.header().pid;
  EXPECT_EQ(name, with_pid(c.trace, pid));
  EXPECT_EQ(trace.threads().size(), 2u);
  if (earlier_start) {
    EXPECT_GT(trace.header().start_realtime_ns, *earlier_start);
  }
  EXPECT_EQ(program_stderr(result.err), *c.line ? with_pid(c.line, pid) + "\n" : "");
  // What was in the way is as it was.
  if (!replaces && !path_before.empty()) {
    EXPECT_EQ(read_file(folder.file("run.trace")), path_before);
  }
}

// The names become part of the test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Conflicts, ::testing::ValuesIn(kPathCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The filter settings under Windows: what the runtime cannot do there is
// refused in one line and the program runs unrecorded; the depth limit and
// the minimum time work as on Linux.
struct WindowsFilterCase {
  const char* name;
  const char* setting;
  const char* line;  // "" for none: the run records
};

void PrintTo(const WindowsFilterCase& c, std::ostream* os) { *os << c.name; }

const WindowsFilterCase kWindowsFilterCases[] = {
    {"IncludeIsRefused", "OMBREL_INCLUDE=main",
     "ombrel: error: OMBREL_INCLUDE 'main': function filters are not available on this system; recording is off"},
    {"ExcludeIsRefused", "OMBREL_EXCLUDE=re:x",
     "ombrel: error: OMBREL_EXCLUDE 're:x': function filters are not available on this system; recording is off"},
    {"ToggleSignalIsRefused", "OMBREL_TOGGLE_SIGNAL=USR2",
     "ombrel: error: OMBREL_TOGGLE_SIGNAL 'USR2': not a signal this system has (a name as USR2 or SIGUSR2, or a "
     "number); recording is off"},
    {"DepthRecords", "OMBREL_DEPTH=2", ""},
    {"MinimumTimeRecords", "OMBREL_MIN_TIME=1ms", ""},
};

class WindowsFilter : public ::testing::TestWithParam<WindowsFilterCase> {};

TEST_P(WindowsFilter, RefusedInOneLineOrRecorded) {
  const WindowsFilterCase& c = GetParam();
  TemporaryFolder folder;
  const auto result = run_probe_calls(folder.path(), {"10"}, {"OMBREL_OUTPUT=run.trace", c.setting});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  const std::string line = c.line;
  EXPECT_EQ(program_stderr(result.err), line.empty() ? "" : line + "\n");
  EXPECT_EQ(fs::exists(folder.file("run.trace")), line.empty());
  if (line.empty()) {
    const auto trace = ombrel::trace::Trace::open(folder.file("run.trace"));
    ASSERT_TRUE(trace.header().filter);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, WindowsFilter, ::testing::ValuesIn(kWindowsFilterCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
