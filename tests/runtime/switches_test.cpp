// The runtime's record of context switches, seen from outside the process:
// a thread that sleeps and threads that take one processor from each other
// leave Off records that say so, and the tool's figures follow from them;
// a system that refuses the switches gets one line and a normal trace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "probes/trace_format.h"
#include "subprocess.h"
#include "trace/reader.h"

namespace {

namespace fs = std::filesystem;
namespace format = ombrel::trace_format;
using ombrel::trace::Trace;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TemporaryFolder;

double duration_ms(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex("([0-9.]+) (ns|us|ms|s)"))) return -1;
  const double value = std::stod(m[1]);
  const std::string unit = m[2];
  return unit == "ns" ? value / 1e6 : unit == "us" ? value / 1e3 : unit == "ms" ? value : value * 1e3;
}

// A function's row of the report's first table: inclusive and on-CPU, ms.
struct Row {
  double inclusive_ms = -1, on_cpu_ms = -1;
};
Row report_row(const std::string& report, const std::string& function) {
  const std::regex row("^ +[0-9,]+ +([0-9.]+ [nums]*s) +([0-9.]+ [nums]*s) +([0-9.]+ [nums]*s) +[0-9.]+ [nums]*s +"
                       "[0-9.]+ [nums]*s +[0-9.]+ [nums]*s  (\\(anonymous namespace\\)::)?" + function + "\\(");
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) return {duration_ms(m[2]), duration_ms(m[3])};
  }
  return {};
}

struct Spans {
  std::uint64_t count = 0, preempted = 0, threads_with_spans = 0;
  double off_ms = 0;
};
Spans spans_of(const Trace& trace) {
  Spans s;
  for (const auto& thread : trace.threads()) {
    const auto spans = trace.off_cpu(thread);
    s.threads_with_spans += spans.empty() ? 0 : 1;
    for (const auto& span : spans) {
      ++s.count;
      s.preempted += span.preempted ? 1 : 0;
      s.off_ms += static_cast<double>(span.in_ns - span.out_ns) / 1e6;
    }
  }
  return s;
}

struct SwitchCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* function;       // whose time on the processor is below its wall time
  std::uint64_t min_spans;    // times off the processor, at least
  std::uint64_t min_preempted;
  double min_off_ms;          // wall less on-CPU of `function`, at least
  double max_on_cpu_share;    // on-CPU / wall of `function`, at most
};

// Sleeping 20 times 5 ms is 100 ms off the processor whatever else runs;
// two threads spinning 300 ms each on one processor each have it about
// half of the time, preempted every few milliseconds.
const SwitchCase kSwitchCases[] = {
    {"Sleeps", {"sleep", "20", "5"}, "sleeper", 20, 0, 90, 1.0},
    {"PreemptedOnOneProcessor", {"preempt", "300"}, "spin", 4, 4, 100, 0.8},
};

class Switches : public testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, OffRecordsCountTheTimeOffTheProcessorAndTheReportSubtractsIt) {
  if (!fs::exists(OMBREL_TOOL)) GTEST_SKIP() << "no host tool at " << OMBREL_TOOL << "; build the host preset first";
  const SwitchCase& c = GetParam();
  TemporaryFolder folder;
  std::vector<std::string> argv = {SWITCHING_PROGRAM};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  const auto result = run({.argv = argv, .environment_additions = {"OMBREL_OUTPUT=" + folder.file("t.trace")}});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.out, "done\n");
  EXPECT_EQ(result.err, "");

  const auto trace = Trace::open(folder.file("t.trace"));
  ASSERT_TRUE(trace.header().switches.has_value());
  const auto& switches = *trace.header().switches;
  EXPECT_EQ(switches.state, format::kSwitchesRecorded);
  EXPECT_EQ(switches.threads, trace.threads().size());
  const Spans spans = spans_of(trace);
  EXPECT_GE(spans.count, c.min_spans);
  EXPECT_GE(spans.preempted, c.min_preempted);
  EXPECT_EQ(spans.count, switches.spans);

  const auto info = run({.argv = {OMBREL_TOOL, "info", folder.file("t.trace")}});
  ASSERT_EQ(info.exit_status, 0) << info.describe();
  char expected[160];
  std::snprintf(expected, sizeof expected, "switches:    recorded for %zu threads; %llu times off the processor (%llu preempted)",
                trace.threads().size(), static_cast<unsigned long long>(spans.count),
                static_cast<unsigned long long>(spans.preempted));
  EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;

  const auto report = run({.argv = {OMBREL_TOOL, "report", "--tree-depth", "0", "--top", "0", folder.file("t.trace")}});
  ASSERT_EQ(report.exit_status, 0) << report.describe();
  const Row row = report_row(report.out, c.function);
  ASSERT_GT(row.inclusive_ms, 0) << report.out;
  EXPECT_LE(row.on_cpu_ms, row.inclusive_ms);
  EXPECT_GE(row.inclusive_ms - row.on_cpu_ms, c.min_off_ms) << report.out;
  EXPECT_LE(row.on_cpu_ms, c.max_on_cpu_share * row.inclusive_ms) << report.out;
}

INSTANTIATE_TEST_SUITE_P(Runtime, Switches, testing::ValuesIn(kSwitchCases),
                         [](const auto& p) { return std::string(p.param.name); });

// What a process records of switches when it may not have them, or does
// not want them: the program's output as ever, a trace that reads, and
// at most one line.
struct DeclineCase {
  const char* name;
  bool refused;              // run under a filter that refuses perf_event_open
  const char* setting;       // OMBREL_SWITCHES, or null
  std::uint32_t state;
  const char* line;          // on standard error, or "" for none
  const char* info;
};

const DeclineCase kDeclineCases[] = {
    {"Refused", true, nullptr, format::kSwitchesRefused,
     "ombrel: warning: context switches 'perf_event_open': Permission denied; the trace holds no time off the "
     "processor (OMBREL_SWITCHES=0 leaves them out without this line)\n",
     "switches:    not recorded: perf_event_open refused (Permission denied)\n"},
    {"RefusedAndNotWanted", true, "0", format::kSwitchesOff, "", "switches:    not recorded (OMBREL_SWITCHES=0)\n"},
    {"NotWanted", false, "0", format::kSwitchesOff, "", "switches:    not recorded (OMBREL_SWITCHES=0)\n"},
};

class DeclinedSwitches : public testing::TestWithParam<DeclineCase> {};

TEST_P(DeclinedSwitches, TheProgramRunsAsEverAndTheTraceSaysWhy) {
  if (!fs::exists(OMBREL_TOOL)) GTEST_SKIP() << "no host tool at " << OMBREL_TOOL << "; build the host preset first";
  const DeclineCase& c = GetParam();
  TemporaryFolder folder;
  std::vector<std::string> argv = {SWITCHING_PROGRAM, "sleep", "3", "2"};
  if (c.refused) argv.insert(argv.begin(), REFUSE_SWITCHES);
  std::vector<std::string> environment = {"OMBREL_OUTPUT=" + folder.file("t.trace")};
  if (c.setting) environment.push_back(std::string("OMBREL_SWITCHES=") + c.setting);
  const auto result = run({.argv = argv, .environment_additions = environment});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.out, "done\n");
  EXPECT_EQ(result.err, c.line);

  const auto trace = Trace::open(folder.file("t.trace"));
  ASSERT_TRUE(trace.header().switches.has_value());
  EXPECT_EQ(trace.header().switches->state, c.state);
  EXPECT_EQ(spans_of(trace).count, 0u);
  ASSERT_EQ(trace.threads().size(), 2u);
  const auto info = run({.argv = {OMBREL_TOOL, "info", folder.file("t.trace")}});
  EXPECT_EQ(info.exit_status, 0) << info.describe();
  EXPECT_NE(info.out.find(c.info), std::string::npos) << info.out;
  const auto report = run({.argv = {OMBREL_TOOL, "report", "--tree-depth", "0", folder.file("t.trace")}});
  EXPECT_EQ(report.exit_status, 0) << report.describe();
  EXPECT_NE(report.out.find("sleeper("), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find("on CPU"), std::string::npos) << report.out;
}

INSTANTIATE_TEST_SUITE_P(Runtime, DeclinedSwitches, testing::ValuesIn(kDeclineCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SwitchSetting, AValueOtherThanZeroOrOneTurnsRecordingOff) {
  TemporaryFolder folder;
  const auto result = run({.argv = {SWITCHING_PROGRAM, "sleep", "1", "1"},
                           .environment_additions = {"OMBREL_OUTPUT=" + folder.file("t.trace"), "OMBREL_SWITCHES=yes"}});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.out, "done\n");
  EXPECT_EQ(result.err, "ombrel: error: OMBREL_SWITCHES 'yes': expected 0 or 1; recording is off\n");
  EXPECT_FALSE(fs::exists(folder.file("t.trace")));
}

// At perf_event_paranoid 2 (Debian's kernels: 3 by default, which refuses
// every user but root) a thread may have its own switches without
// privileges.
TEST(Switches, AUserWithoutPrivilegesHasTheSwitchesOfItsOwnThreads) {
  const auto uid = testing_support::unprivileged_uid();
  if (!uid) GTEST_SKIP() << "not run as root: the run is a user's already";
  std::ifstream paranoid("/proc/sys/kernel/perf_event_paranoid");
  int level = 3;
  if (!(paranoid >> level) || level > 2) GTEST_SKIP() << "perf_event_paranoid " << level << " refuses users";
  TemporaryFolder folder;
  fs::permissions(folder.path(), fs::perms::all);
  const auto result = run({.argv = {SWITCHING_PROGRAM, "sleep", "5", "2"},
                           .environment_additions = {"OMBREL_OUTPUT=" + folder.file("t.trace")},
                           .run_as_uid = *uid});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.err, "");
  const auto trace = Trace::open(folder.file("t.trace"));
  ASSERT_TRUE(trace.header().switches.has_value());
  EXPECT_EQ(trace.header().switches->state, format::kSwitchesRecorded);
  EXPECT_GE(spans_of(trace).count, 5u);
}

}  // namespace
