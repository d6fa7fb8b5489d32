// Filters at record time and recording control, seen from outside the
// process: what each setting leaves in the trace and what the trace says it
// left out, the program's stops, starts and marks, the toggle signal, the
// time window, and the settings refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess.h"
#include "trace/reader.h"

namespace {

namespace fs = std::filesystem;
using ombrel::trace::ControlCause;
using ombrel::trace::ControlWhat;
using ombrel::trace::Event;
using Kind = ombrel::probes::Kind;
using ombrel::trace::Trace;
using testing_support::run;
using testing_support::RunResult;
using testing_support::TemporaryFolder;

// Passed to the program as its round count, and so the unit of the expected counts below.
constexpr long kRounds = 50;

struct Recorded {
  RunResult result;
  std::map<std::string, std::uint64_t> address;  // the program's functions, as it printed them
  std::map<std::uint64_t, std::uint64_t> entries;  // per function address, on every thread
  std::vector<Event> events;                       // the main thread's
};

// Runs the controlled program in one mode under the given NAME=value settings and reads back both
// its output and its trace. Nothing is asserted here: the callers judge the result, since some of
// them expect a signal or a missing trace.
Recorded record(const TemporaryFolder& folder, const std::vector<std::string>& settings, const std::string& mode,
                long n = kRounds) {
  Recorded recorded;
  std::vector<std::string> environment = settings;
  environment.push_back("OMBREL_OUTPUT=" + folder.file("t.trace"));
  recorded.result = run({.argv = {CONTROLLED_PROGRAM, mode, std::to_string(n)},
                         .working_directory = folder.path(),
                         .environment_additions = environment});
  // The program prints a name and a hexadecimal address per function, split here at white space.
  // This comes before the trace is looked for, so the addresses are there even when nothing was
  // recorded.
  std::istringstream lines(recorded.result.out);
  std::string name, address;
  while (lines >> name >> address) recorded.address[name] = std::stoull(address, nullptr, 16);
  // A refused setting leaves no file, and opening it must not be tried; entries and events stay
  // empty.
  if (!fs::exists(folder.file("t.trace"))) return recorded;
  const Trace trace = Trace::open(folder.file("t.trace"));
  // Counts cover all threads, while events are kept for thread 0 alone, in the order its stream
  // gives them, so that they can be compared with the control log.
  for (const auto& thread : trace.threads()) {
    auto stream = trace.events(thread);
    Event event;
    while (stream.next(event)) {
      if (event.kind == Kind::Enter) ++recorded.entries[event.function];
      if (thread.index == 0) recorded.events.push_back(event);
    }
  }
  return recorded;
}

// How many times each named function must have been entered in the trace of
// `calls` mode: each round calls alpha_leaf, beta_leaf, recurse (4 levels),
// short_parent (fast_leaf by a tail jump), catcher (thrower through 6
// levels, alpha_other); then each slow round slow_leaf.
struct FilterCase {
  // Becomes part of the test's name through the lambda at the end of the instantiation; GoogleTest
  // wants such names unique and made of letters and digits.
  const char* name;
  std::vector<std::string> settings;
  std::map<std::string, long> entered;  // -1: not looked at
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class RecordingFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(RecordingFilter, KeepsWhatTheSettingsSayAndNothingElse) {
  const FilterCase& c = GetParam();
  TemporaryFolder folder;
  const Recorded recorded = record(folder, c.settings, "calls");
  ASSERT_TRUE(recorded.result.exited && recorded.result.exit_status == 0) << recorded.result.describe();
  // A setting that is accepted must leave standard error empty.
  EXPECT_EQ(recorded.result.err, "");
  for (const auto& [function, count] : c.entered) {
    if (count < 0) continue;
    SCOPED_TRACE(function);
    ASSERT_TRUE(recorded.address.count(function));
    const auto found = recorded.entries.find(recorded.address.at(function));
    // A function the filter left out has no key in the map at all, so a missing one reads as zero.
    EXPECT_EQ(found == recorded.entries.end() ? 0 : static_cast<long>(found->second), count);
  }
}

const long R = kRounds;
// R is one call a round. Unfiltered, recurse is entered four times a round and thrower six. Both
// begin at level 3, so depth 4 leaves two levels of each, hence 2 * R. Under a minimum time
// slow_round is kept along with slow_leaf, the call recorded inside it. Commas separate patterns,
// and the prefix re: makes one a regular expression.
INSTANTIATE_TEST_SUITE_P(
    Settings, RecordingFilter,
    testing::Values(
        FilterCase{"Unfiltered", {}, {{"alpha_leaf", R}, {"beta_leaf", R}, {"recurse", 4 * R}, {"fast_leaf", R},
                                      {"thrower", 6 * R}, {"slow_leaf", R}}},
        FilterCase{"IncludeGlobOverTheNameWithoutParameters",
                   {"OMBREL_INCLUDE=work::alpha_*"},
                   {{"alpha_leaf", R}, {"alpha_other", R}, {"beta_leaf", 0}, {"recurse", 0}, {"round", 0}}},
        FilterCase{"IncludeGlobOverTheWholeName",
                   {"OMBREL_INCLUDE=work::recurse(int)"},
                   {{"recurse", 4 * R}, {"alpha_leaf", 0}}},
        FilterCase{"IncludeRegexFoundAnywhere",
                   {"OMBREL_INCLUDE=re:(alpha|beta)_leaf"},
                   {{"alpha_leaf", R}, {"beta_leaf", R}, {"alpha_other", 0}, {"recurse", 0}}},
        FilterCase{"ExcludeOnly",
                   {"OMBREL_EXCLUDE=work::beta*,work::recurse"},
                   {{"alpha_leaf", R}, {"beta_leaf", 0}, {"recurse", 0}, {"thrower", 6 * R}, {"slow_leaf", R}}},
        FilterCase{"ExcludeWinsOverInclude",
                   {"OMBREL_INCLUDE=work::alpha_*,work::round", "OMBREL_EXCLUDE=work::alpha_leaf"},
                   {{"alpha_leaf", 0}, {"alpha_other", R}, {"round", R}}},
        // main 1, round 2, its callees 3; catcher comes by a tail jump
        // from round, so at 2, and thrower at 3 and deeper.
        FilterCase{"DepthTwo", {"OMBREL_DEPTH=2"},
                   {{"round", R}, {"catcher", R}, {"alpha_leaf", 0}, {"recurse", 0}, {"thrower", 0}}},
        FilterCase{"DepthFour", {"OMBREL_DEPTH=4"},
                   {{"alpha_leaf", R}, {"recurse", 2 * R}, {"thrower", 2 * R}}},
        // After each exception the depth comes back to catcher's: the
        // call after it is counted at its true level, not five deeper.
        FilterCase{"DepthAfterAnException", {"OMBREL_DEPTH=3"},
                   {{"alpha_other", R}, {"thrower", R}, {"alpha_leaf", R}}},
        // A call shorter than the minimum with nothing recorded inside goes,
        // and then so does a short caller whose last record is its entry.
        FilterCase{"MinimumTime", {"OMBREL_MIN_TIME=20us"},
                   {{"fast_leaf", 0}, {"alpha_leaf", 0}, {"beta_leaf", 0}, {"slow_leaf", R}, {"slow_round", R}}},
        FilterCase{"MinimumTimeWithANameFilter", {"OMBREL_MIN_TIME=20us", "OMBREL_INCLUDE=work::slow_*,work::alpha_*"},
                   {{"alpha_leaf", 0}, {"slow_leaf", R}, {"beta_leaf", 0}}}),
    [](const auto& test) { return std::string(test.param.name); });

// Taking a short call out of the trace must not lose sight of it: the header keeps a count of such
// calls per function.
TEST(RecordingFilter, CountsTheShortCallsItTookBackPerFunction) {
  TemporaryFolder folder;
  const Recorded recorded = record(folder, {"OMBREL_MIN_TIME=20us"}, "calls");
  ASSERT_TRUE(recorded.result.exited && recorded.result.exit_status == 0) << recorded.result.describe();
  const Trace trace = Trace::open(folder.file("t.trace"));
  ASSERT_TRUE(trace.header().filter);
  EXPECT_EQ(trace.header().filter->min_time_ns, 20000u);
  // The same minimum in counter ticks has no fixed figure to compare with, so being above zero is
  // what is asked.
  EXPECT_GT(trace.header().filter->min_ticks, 0u);
  ASSERT_TRUE(trace.header().dropped);
  std::map<std::uint64_t, std::uint64_t> dropped;
  for (const auto& f : trace.header().dropped->functions) dropped[f.function] = f.calls;
  EXPECT_EQ(dropped[recorded.address.at("fast_leaf")], static_cast<std::uint64_t>(R));
  EXPECT_EQ(dropped[recorded.address.at("alpha_leaf")], static_cast<std::uint64_t>(R));
  // Looked up with count, not by index: slow_leaf must not be listed at all, not even with zero
  // calls.
  EXPECT_EQ(dropped.count(recorded.address.at("slow_leaf")), 0u);
}

// The program's stops, starts and marks, and the same by the toggle signal.
struct ControlCase {
  const char* name;
  std::vector<std::string> settings;
  const char* mode;
  // Expected for the stops and starts only; the marks come from the program in both modes.
  ControlCause cause;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class RecordingControl : public testing::TestWithParam<ControlCase> {};

TEST_P(RecordingControl, RecordsNothingWhileStoppedAndLogsEachChange) {
  const ControlCase& c = GetParam();
  TemporaryFolder folder;
  const Recorded recorded = record(folder, c.settings, c.mode, 20);
  ASSERT_TRUE(recorded.result.exited && recorded.result.exit_status == 0) << recorded.result.describe();
  const auto entered = [&](const char* f) {
    const auto found = recorded.entries.find(recorded.address.at(f));
    return found == recorded.entries.end() ? 0 : found->second;
  };
  // Twenty rounds give 20 entries for what runs while recording is on, so neither the stop nor the
  // start may cost a call at its edge.
  EXPECT_EQ(entered("alpha_leaf"), 20u);
  EXPECT_EQ(entered("beta_leaf"), 0u);  // between the stop and the start, and inside `spanning`'s
  EXPECT_EQ(entered("gamma_leaf"), 20u);
  EXPECT_EQ(entered("spanning"), 1u);

  const Trace trace = Trace::open(folder.file("t.trace"));
  const auto& entries = trace.header().control.entries;
  ASSERT_EQ(entries.size(), 6u);  // stop, mark, start, mark, and spanning's stop and start
  const ControlWhat order[] = {ControlWhat::Stop, ControlWhat::Mark, ControlWhat::Start,
                               ControlWhat::Mark, ControlWhat::Stop, ControlWhat::Start};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].what, order[i]);
    EXPECT_EQ(entries[i].cause, entries[i].what == ControlWhat::Mark ? ControlCause::Program : c.cause);
  }
  // A mark is logged even while recording is off: only the events stop.
  EXPECT_EQ(entries[1].text, "while stopped");
  EXPECT_EQ(entries[3].text, "started again");
  // Pairs each stop with the start that follows it, so the six entries give two intervals and the
  // marks none.
  const auto stopped = trace.header().control.stopped();
  ASSERT_EQ(stopped.size(), 2u);
  // No event lies inside a stopped interval.
  for (const auto& event : recorded.events) {
    for (const auto& interval : stopped) {
      // Strict on both sides, since an event may share its tick with the stop or the start.
      EXPECT_FALSE(event.ticks > interval.stop && event.ticks < interval.start) << "an event at " << event.ticks;
    }
  }
}

// The signal may be named with or without SIG or given by number, and the log must come out the
// same. 12 is SIGUSR2 on x86 and Arm Linux.
INSTANTIATE_TEST_SUITE_P(
    Ways, RecordingControl,
    testing::Values(ControlCase{"ByTheProgram", {}, "control", ControlCause::Program},
                    ControlCase{"ByTheToggleSignalName", {"OMBREL_TOGGLE_SIGNAL=USR2"}, "signal", ControlCause::Signal},
                    ControlCase{"ByTheToggleSignalFullName", {"OMBREL_TOGGLE_SIGNAL=SIGUSR2"}, "signal",
                                ControlCause::Signal},
                    ControlCase{"ByTheToggleSignalNumber", {"OMBREL_TOGGLE_SIGNAL=12"}, "signal", ControlCause::Signal}),
    [](const auto& test) { return std::string(test.param.name); });

// Off by default: the program's SIGUSR2 keeps its own action (here the
// default one, which ends it).
TEST(RecordingControl, TheToggleSignalIsOffByDefault) {
  TemporaryFolder folder;
  const Recorded recorded = record(folder, {}, "signal", 5);
  EXPECT_FALSE(recorded.result.exited);
  EXPECT_EQ(recorded.result.signal, SIGUSR2);
}

// The delay makes a first stopped interval, up to about 300 ms, and the end of the duration opens
// a second at about 600 ms. The program has to be running beyond that for the second stop to be
// logged.
TEST(RecordingControl, TheWindowRecordsOnlyBetweenItsDelayAndItsEnd) {
  TemporaryFolder folder;
  const Recorded recorded = record(folder, {"OMBREL_DELAY=300ms", "OMBREL_DURATION=300ms"}, "window", 1200);
  ASSERT_TRUE(recorded.result.exited && recorded.result.exit_status == 0) << recorded.result.describe();
  const Trace trace = Trace::open(folder.file("t.trace"));
  const auto stopped = trace.header().control.stopped();
  ASSERT_EQ(stopped.size(), 2u);
  // The first entry is the stop that the delay puts in force, and the log names the window as its
  // cause, not the program.
  EXPECT_EQ(trace.header().control.entries.front().cause, ControlCause::Window);
  const auto first = trace.seconds_since_start(stopped[0].start);
  const auto last_stop = trace.seconds_since_start(stopped[1].stop);
  ASSERT_TRUE(first && last_stop);
  // Ten milliseconds of slack are allowed below 300. There is no upper limit, since a busy machine
  // can wake a waiting thread late.
  EXPECT_GE(*first, 0.29);
  EXPECT_GE(*last_stop - *first, 0.29);
  // The window's end comes from another thread: the program's one probe
  // that was past its test when recording went off may read the counter
  // after the stop's.
  std::size_t alpha = 0, after_stop = 0;
  for (const auto& event : recorded.events) {
    if (event.function != recorded.address.at("alpha_leaf")) continue;
    ++alpha;
    EXPECT_GE(event.ticks, stopped[0].start);
    after_stop += event.ticks > stopped[1].stop;
  }
  EXPECT_LE(after_stop, 1u);
  // Without a floor an empty recording would pass the loop above.
  EXPECT_GT(alpha, 100u);
}

// A bad setting: one line on standard error, no trace, the program as without the runtime.
struct RefusedCase {
  const char* name;
  const char* setting;
  const char* says;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedSetting : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSetting, SaysSoInOneLineAndRecordsNothing) {
  const RefusedCase& c = GetParam();
  TemporaryFolder folder;
  const Recorded recorded = record(folder, {c.setting}, "calls", 2);
  ASSERT_TRUE(recorded.result.exited && recorded.result.exit_status == 0) << recorded.result.describe();
  EXPECT_FALSE(fs::exists(folder.file("t.trace")));
  // Zero is the position of the match: the message has to open the stream, not merely appear in
  // it.
  EXPECT_EQ(recorded.result.err.find("ombrel: error: "), 0u) << recorded.result.err;
  EXPECT_NE(recorded.result.err.find(c.says), std::string::npos) << recorded.result.err;
  EXPECT_NE(recorded.result.err.find("; recording is off\n"), std::string::npos) << recorded.result.err;
  EXPECT_EQ(std::count(recorded.result.err.begin(), recorded.result.err.end(), '\n'), 1);
  EXPECT_EQ(recorded.address.size(), 13u);  // the program printed as always
}

// 65536 is one past the upper limit and 0 one below the lower. The value ,, splits into empty
// patterns only, re:( has a parenthesis that is never closed, and 9 is SIGKILL, which no handler
// can catch. A time needs a known unit and a number that isn't negative, so 10, 3days and -1s are
// each refused.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedSetting,
    testing::Values(RefusedCase{"DepthZero", "OMBREL_DEPTH=0", "OMBREL_DEPTH '0'"},
                    RefusedCase{"DepthNotANumber", "OMBREL_DEPTH=deep", "OMBREL_DEPTH 'deep'"},
                    RefusedCase{"DepthTooDeep", "OMBREL_DEPTH=65536", "not a depth from 1 to 65535"},
                    RefusedCase{"TimeWithoutUnit", "OMBREL_MIN_TIME=10", "OMBREL_MIN_TIME '10'"},
                    RefusedCase{"TimeWithBadUnit", "OMBREL_DELAY=3days", "OMBREL_DELAY '3days'"},
                    RefusedCase{"TimeNegative", "OMBREL_DURATION=-1s", "OMBREL_DURATION '-1s'"},
                    RefusedCase{"BadRegex", "OMBREL_INCLUDE=re:(", "not a regular expression"},
                    RefusedCase{"NoPattern", "OMBREL_EXCLUDE=,,", "no pattern in it"},
                    RefusedCase{"UnknownSignal", "OMBREL_TOGGLE_SIGNAL=NOPE", "OMBREL_TOGGLE_SIGNAL 'NOPE'"},
                    RefusedCase{"UncatchableSignal", "OMBREL_TOGGLE_SIGNAL=9", "OMBREL_TOGGLE_SIGNAL '9'"}),
    [](const auto& test) { return std::string(test.param.name); });

// The reading commands on filtered and stopped traces: each says what was
// left out, and check finds no violation where only the filter or a stop
// hid calls.
struct ReadingCase {
  const char* name;
  std::vector<std::string> settings;
  const char* mode;
  // Looked for as a substring in the output of each reading command, so it may begin in the middle
  // of a line, as the toggle signal's text does.
  const char* header;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class FilteredTraceReading : public testing::TestWithParam<ReadingCase> {};

TEST_P(FilteredTraceReading, HeadersSayTheFilterAndCheckFindsNoViolation) {
  const ReadingCase& c = GetParam();
  // The command-line tool comes from the host preset's build, so without it the test is skipped
  // instead of failed.
  if (!fs::exists(OMBREL_TOOL)) GTEST_SKIP() << "no host tool at " << OMBREL_TOOL << "; build the host preset first";
  TemporaryFolder folder;
  const Recorded recorded = record(folder, c.settings, c.mode, 20);
  ASSERT_TRUE(recorded.result.exited && recorded.result.exit_status == 0) << recorded.result.describe();
  const std::string trace = folder.file("t.trace");
  // Run once, before the loop, which uses this output again for its own `check` turn.
  const auto check = run({.argv = {OMBREL_TOOL, "check", "--executable", CONTROLLED_PROGRAM, trace}});
  EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
  EXPECT_NE(check.out.find("violations: 0\n"), std::string::npos) << check.out;
  for (const char* command : {"check", "report", "replay", "dump", "info"}) {
    SCOPED_TRACE(command);
    const std::string name(command);
    // info is given the trace alone; the other commands get the executable as well.
    const auto output = name == "check" ? check
                        : name == "info" ? run({.argv = {OMBREL_TOOL, command, trace}})
                                         : run({.argv = {OMBREL_TOOL, command, "--executable", CONTROLLED_PROGRAM, trace}});
    EXPECT_NE(output.out.find(c.header), std::string::npos) << output.out.substr(0, 2000);
  }
  // An export says it on standard error, and the chrome export in its metadata too.
  const auto exported = run({.argv = {OMBREL_TOOL, "export", "-f", "chrome", "-o", folder.file("t.json"), "--executable",
                                      CONTROLLED_PROGRAM, trace}});
  EXPECT_NE(exported.err.find(c.header), std::string::npos) << exported.err;
  const std::string json = testing_support::read_file(folder.file("t.json"));
  // The position is kept so that the search below starts at the metadata entry; the same text
  // earlier in the file would not count.
  const auto metadata = json.find("\"recording_filter\":\"filter: ");
  ASSERT_NE(metadata, std::string::npos);
  EXPECT_NE(json.find(c.header, metadata), std::string::npos);
}

// With the toggle signal set as USR2 the header shows it as the number 12. The minimum time row
// ends at the opening parenthesis, so what the tool prints inside is left open.
INSTANTIATE_TEST_SUITE_P(
    Filters, FilteredTraceReading,
    testing::Values(
        ReadingCase{"Include", {"OMBREL_INCLUDE=work::alpha_*,main"}, "calls", "filter: include 'work::alpha_*,main'"},
        ReadingCase{"Exclude", {"OMBREL_EXCLUDE=work::short_parent"}, "calls", "filter: exclude 'work::short_parent'"},
        ReadingCase{"DepthAcrossExceptions", {"OMBREL_DEPTH=3"}, "calls", "filter: depth 3"},
        ReadingCase{"MinimumTimeAcrossTailJumps", {"OMBREL_MIN_TIME=20us"}, "calls", "filter: min time 20us ("},
        ReadingCase{"StoppedByTheProgram", {}, "control", "filter: stopped 2 times"},
        ReadingCase{"StoppedBySignal", {"OMBREL_TOGGLE_SIGNAL=USR2"}, "signal", "toggle signal 12, stopped 2 times"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(FilteredTraceReading, ReplayReportAndChromeExportShowTheMarks) {
  if (!fs::exists(OMBREL_TOOL)) GTEST_SKIP() << "no host tool at " << OMBREL_TOOL << "; build the host preset first";
  TemporaryFolder folder;
  const Recorded recorded = record(folder, {}, "control", 3);
  ASSERT_TRUE(recorded.result.exited && recorded.result.exit_status == 0) << recorded.result.describe();
  const std::string trace = folder.file("t.trace");
  const auto replay = run({.argv = {OMBREL_TOOL, "replay", "--executable", CONTROLLED_PROGRAM, trace}});
  // replay must show the marks in log order, and the second one ahead of the first gamma_leaf
  // call, which ran after the restart.
  const auto first = replay.out.find("-- mark while stopped\n");
  const auto second = replay.out.find("-- mark started again\n");
  const auto gamma = replay.out.find("work::gamma_leaf()");
  ASSERT_NE(first, std::string::npos) << replay.out;
  EXPECT_LT(first, second);
  // If the second mark were missing, its position would be npos, the largest value there is, and
  // this comparison would fail.
  EXPECT_LT(second, gamma);
  const auto report = run({.argv = {OMBREL_TOOL, "report", "--executable", CONTROLLED_PROGRAM, trace}});
  const auto exported = run({.argv = {OMBREL_TOOL, "export", "-f", "chrome", "-o", folder.file("t.json"), "--executable",
                                      CONTROLLED_PROGRAM, trace}});
  const std::string json = testing_support::read_file(folder.file("t.json"));
  // In the Chrome trace format ph i is an instant event, and s t limits it to its thread.
  EXPECT_NE(json.find("{\"ph\":\"i\",\"s\":\"t\",\"name\":\"while stopped\",\"cat\":\"mark\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\":\"started again\""), std::string::npos);
  // In the header, before the figures.
  const auto mark = report.out.find(" while stopped\n");
  ASSERT_NE(mark, std::string::npos) << report.out.substr(0, 1000);
  EXPECT_LT(mark, report.out.find("ombrel report of "));
}

}  // namespace
