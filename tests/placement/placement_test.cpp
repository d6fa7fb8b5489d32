// The instrumented program as built: the probes are the only difference from
// its plain twin, it imports every probe and keeps its symbols, and a
// debugger's backtrace from inside a probe walks the program's frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "report_lines.h"
#include "subprocess.h"

namespace {

using testing_support::parse_report_output;
using testing_support::read_file;
using testing_support::run;
using testing_support::TemporaryFolder;

struct Observed {
  testing_support::RunResult result;
  std::string data_file;
};

Observed run_in_fresh_folder(const char* program) {
  TemporaryFolder folder;
  Observed observed{run({.argv = {program}, .working_directory = folder.path()}), {}};
  observed.data_file = read_file(folder.file("DoWork_with_Files.bin"));
  return observed;
}

bool six_decimals(const std::string& time) {
  const size_t dot = time.find('.');
  return dot != std::string::npos && time.size() - dot - 1 == 6;
}

TEST(InstrumentedProgram, PrintsWritesAndExitsExactlyAsThePlainTwin) {
  const Observed plain = run_in_fresh_folder(THREEWORKERS_PLAIN);
  const Observed probed = run_in_fresh_folder(THREEWORKERS);
  ASSERT_TRUE(plain.result.exited) << "stage run (plain): " << plain.result.describe();
  ASSERT_TRUE(probed.result.exited) << "stage run (instrumented): " << probed.result.describe();
  EXPECT_EQ(probed.result.exit_status, plain.result.exit_status) << "stage compare";
  EXPECT_EQ(probed.result.err, plain.result.err) << "stage compare";
  EXPECT_EQ(probed.data_file, plain.data_file) << "stage compare";
  EXPECT_EQ(probed.data_file.size(), 4000u) << "stage compare";

  const auto sums = [](const testing_support::ParsedOutput& p) {
    return p.workers[0].sum == 999000 && p.workers[1].sum == 999000 && p.workers[2].sum == 0;
  };
  const auto plain_report = parse_report_output(plain.result.out, 0b111, sums);
  const auto probed_report = parse_report_output(probed.result.out, 0b111, sums);
  ASSERT_TRUE(plain_report) << "stage compare (plain):\n" << plain.result.out;
  ASSERT_TRUE(probed_report) << "stage compare (instrumented):\n" << probed.result.out;
  for (size_t w = 0; w < 3; ++w) {
    SCOPED_TRACE("worker " + std::to_string(w + 1));
    EXPECT_EQ(probed_report->workers[w].sum, plain_report->workers[w].sum);
    EXPECT_TRUE(six_decimals(probed_report->workers[w].time)) << probed_report->workers[w].time;
  }
}

std::string tool_output(const std::vector<std::string>& argv) {
  const auto result = run({.argv = argv});
  EXPECT_TRUE(result.exited && result.exit_status == 0) << argv[0] << ": " << result.describe();
  return result.out;
}

bool has_line_ending(const std::string& text, const std::string& ending) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
      return true;
  }
  return false;
}

// Written out rather than taken from probe_kinds.def: the library's exports
// and the program's imports are made from that table, and an expectation made
// from it too could not catch a wrong or lost row.
const std::vector<std::string> kProbeNames = {
    "_CAP_Enter_Function",           "_CAP_Exit_Function",
    "_CAP_Start_Profiling",          "_CAP_End_Profiling",
    "_CAP_Start_Profiling_TailMerge", "_CAP_End_Profiling_TailMergeBackStop",
    "_CAP_Enter_CatchOrFinally"};

TEST(Runtime, ExportsTheSevenProbesAndNothingElse) {
  const std::string listing = tool_output({"/usr/bin/nm", "-D", "--defined-only", LIBOMBREL});
  std::vector<std::string> exported;
  std::istringstream lines(listing);
  for (std::string address, type, name; lines >> address >> type >> name;) {
    EXPECT_EQ(type, "T") << name;
    exported.push_back(name);
  }
  std::sort(exported.begin(), exported.end());
  auto expected = kProbeNames;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exported, expected) << listing;
}

TEST(InstrumentedProgram, ImportsAllSevenProbesFromTheRuntimeAndKeepsItsSymbols) {
  const std::string imports = tool_output({"/usr/bin/nm", "-D", "--undefined-only", THREEWORKERS});
  for (const auto& probe : kProbeNames)
    EXPECT_TRUE(has_line_ending(imports, std::string(" U ") + probe)) << probe << " not imported:\n" << imports;
  const std::string dynamic = tool_output({"/usr/bin/readelf", "-d", THREEWORKERS});
  EXPECT_NE(dynamic.find("Shared library: [libOmbrel110.so]"), std::string::npos) << dynamic;
  const std::string symbols = tool_output({"/usr/bin/nm", THREEWORKERS});
  for (const char* function : {"main", "_Z11Thread_no_1Pv", "_Z11Thread_no_2Pv", "_Z11Thread_no_3Pv",
                               "_Z17DoWork_with_Filesv"})
    EXPECT_TRUE(has_line_ending(symbols, std::string(" T ") + function)) << function << " missing from symbols";
}

// The plain twin has no probe at all.
TEST(PlainTwin, ImportsNoProbe) {
  const std::string imports = tool_output({"/usr/bin/nm", "-D", "--undefined-only", THREEWORKERS_PLAIN});
  EXPECT_EQ(imports.find("_CAP_"), std::string::npos) << imports;
}

// A backtrace from inside a probe, stopped where it is called from a given
// function, must name the program's frames in order: only correct call-frame
// information at the probe site gets the debugger past the pushed arguments.
struct Backtrace {
  const char* label;
  const char* probe;
  const char* caller;                // gdb regular expression on a name among the 3 calling frames (inlined ones count)
  std::vector<std::string> frames;  // names expected in the backtrace, innermost first
};

void PrintTo(const Backtrace& c, std::ostream* out) { *out << c.label; }

class ProbeBacktrace : public testing::TestWithParam<Backtrace> {};

TEST_P(ProbeBacktrace, WalksThroughTheProgramsFrames) {
  const Backtrace& c = GetParam();
  if (!std::filesystem::exists("/usr/bin/gdb")) GTEST_SKIP() << "no /usr/bin/gdb";
  TemporaryFolder folder;
  const std::string condition =
      std::string("break ") + c.probe + " if $_any_caller_matches(\"" + c.caller + "\", 3)";
  const auto result = run({.argv = {"/usr/bin/gdb", "-nx", "-batch", "-ex", "set pagination off", "-ex",
                                    "set breakpoint pending on", "-ex", condition, "-ex", "run", "-ex", "bt",
                                    "-ex", "kill", THREEWORKERS},
                           .working_directory = folder.path()});
  ASSERT_TRUE(result.exited) << "stage run: " << result.describe();
  std::vector<std::string> frames;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind('#', 0) == 0) frames.push_back(line);
  ASSERT_FALSE(frames.empty()) << "stage run: breakpoint never hit\n" << result.out << result.err;
  EXPECT_NE(frames.front().find(c.probe), std::string::npos) << "stage compare: " << frames.front();
  size_t next = 1;
  for (const auto& name : c.frames) {
    while (next < frames.size() && frames[next].find(name) == std::string::npos) ++next;
    EXPECT_LT(next, frames.size()) << "stage compare: no frame " << name << " (in order) in\n" << result.out;
    ++next;
  }
  EXPECT_EQ(result.out.find("Backtrace stopped"), std::string::npos) << "stage compare:\n" << result.out;
  EXPECT_EQ(result.err.find("corrupt"), std::string::npos) << "stage compare:\n" << result.err;
}

const Backtrace kBacktraces[] = {
    // DoWork_with_Files has a 5 KB frame on the stack pointer; the bracket
    // around its write pushes below it.
    {"bracket_in_large_frame", "_CAP_Start_Profiling", "^DoWork_with_Files$",
     {"DoWork_with_Files", "Thread_no_2", "run_thread"}},
    {"bracket_end_in_large_frame", "_CAP_End_Profiling", "^DoWork_with_Files$",
     {"DoWork_with_Files", "Thread_no_2", "run_thread"}},
    // A worker routine: its CFA is on the stack pointer throughout.
    {"bracket_in_worker", "_CAP_End_Profiling", "^Thread_no_1$", {"Thread_no_1", "run_thread"}},
    // On i386 main's body computes its CFA from %ebp, not the stack pointer.
    {"bracket_in_main", "_CAP_Start_Profiling", "^main$", {"main"}},
};

INSTANTIATE_TEST_SUITE_P(Probes, ProbeBacktrace, testing::ValuesIn(kBacktraces),
                         [](const auto& test) { return std::string(test.param.label); });

}  // namespace
