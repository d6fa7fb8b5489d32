// Time on the processor: each frame's wall time less the thread's times off
// the processor within it, under the filters; and the replay and chrome
// views show those times inside the frames open then.
#include <gtest/gtest.h>

#include <sstream>

#include "call_tree.h"
#include "event_script.h"
#include "exports.h"
#include "output.h"
#include "replay.h"
#include "symbols.h"

namespace {

using namespace ombrel::profile;
using profile_testing::EventScript;

// main sleeps in a call out from 10 to 110 and works from 120 to 200.
constexpr const char* kProgram = R"(
  0 enter main
  10 call main nanosleep
  110 end main
  120 enter work
  200 exit work
  300 exit main)";

// An OffSpan is start, end and whether the thread was preempted. The timeline is set even when
// spans is empty, which is not the same as a thread that has none.
ThreadInfo thread_with(std::vector<OffSpan> spans) {
  return ThreadInfo{7, false, "", false, std::make_shared<const OffCpuTimeline>(std::move(spans))};
}

struct OnCpuCase {
  const char* name;
  std::vector<OffSpan> spans;
  // The rows are initialised by position, so each must give this value, even 0, before the three
  // expected times.
  uint64_t from_ns = 0;  // the --from window
  uint64_t main_on, sleep_on, work_on;
};

// Spans are in script time and in ascending order. In the partly inside row, 190 to 250 takes 60
// from main (300 to 240) but only 190 to 200 from work (80 to 70). In the window row, main keeps
// 60 to 300, which is 240, less the 40 off from 60 to 100, giving 200; nanosleep keeps 50 less the
// same 40, giving 10.
const OnCpuCase kOnCpuCases[] = {
    {"NoneOff", {}, 0, 300, 100, 80},
    {"ASleepIsOffInsideTheCallOut", {{20, 100, false}}, 0, 220, 20, 80},
    {"PreemptedInsideAFunctionCountsForItAndItsCallers", {{20, 100, false}, {150, 170, true}}, 0, 200, 20, 60},
    {"ASpanPartlyInsideAFrameCountsItsPartInside", {{190, 250, true}}, 0, 240, 100, 70},
    {"ASpanOfNoLengthCountsForNothing", {{0, 0, false}, {1, 5, false}}, 0, 296, 100, 80},
    {"TheWindowCutsTheFramesAndTheirTimesOff", {{20, 100, false}}, 60, 200, 10, 80},
};

class OnCpu : public ::testing::TestWithParam<OnCpuCase> {};

TEST_P(OnCpu, IsWallTimeLessTheTimesOffTheProcessorWithin) {
  const OnCpuCase& c = GetParam();
  EventScript script;
  const auto events = script.parse(kProgram);
  BuildOptions options;
  options.filters.from_ns = c.from_ns;
  ProfileBuilder builder(options, &script.symbols());
  // With the origin at 0, a from_ns of 60 means time 60 in the script.
  builder.set_origin(0);
  builder.add(thread_with(c.spans), events);
  const Profile profile = builder.finish();
  // This holds for the row without spans too: having a timeline decides it, not having time off.
  ASSERT_TRUE(profile.off_cpu);
  ASSERT_EQ(profile.threads.size(), 1u);
  // Matches on kind as well as name, since a call out and a function are separate entries. A
  // missing entry fails the test and yields 0, typed so that both returns deduce the same type.
  auto on_cpu = [&](const char* name, FrameKind kind) {
    for (const auto& f : profile.threads[0].functions) {
      if (f.kind == kind && script.symbols().name(f.address) == name) return f.stats.on_cpu_ns;
    }
    ADD_FAILURE() << "no " << name;
    return uint64_t{0};
  };
  EXPECT_EQ(on_cpu("main", FrameKind::Function), c.main_on);
  EXPECT_EQ(on_cpu("nanosleep", FrameKind::CallOut), c.sleep_on);
  EXPECT_EQ(on_cpu("work", FrameKind::Function), c.work_on);
}

INSTANTIATE_TEST_SUITE_P(CallTree, OnCpu, ::testing::ValuesIn(kOnCpuCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Inclusive time counts the outermost of recursive activations only, and so
// does the time on the processor.
TEST(OnCpu, RecursionCountsTheOutermostActivation) {
  EventScript script;
  const auto events = script.parse(R"(
    0 enter f
    10 enter f
    90 exit f
    100 exit f)");
  ProfileBuilder builder({}, &script.symbols());
  builder.add(thread_with({{40, 60, true}}), events);
  const Profile profile = builder.finish();
  ASSERT_EQ(profile.threads[0].functions.size(), 1u);
  // Adding both activations would give 180 here and 140 below; the outer one alone gives 100, less
  // the 20 off.
  EXPECT_EQ(profile.threads[0].functions[0].stats.inclusive_ns, 100u);
  EXPECT_EQ(profile.threads[0].functions[0].stats.on_cpu_ns, 80u);
}

TEST(OnCpu, AThreadWithoutTimelineHasNoneAndOnCpuIsWallTime) {
  EventScript script;
  ProfileBuilder builder({}, &script.symbols());
  // No timeline is passed here, so off_cpu stays false and the time on the processor falls back to
  // inclusive time.
  builder.add(ThreadInfo{7, false}, script.parse(kProgram));
  const Profile profile = builder.finish();
  EXPECT_FALSE(profile.off_cpu);
  for (const auto& f : profile.threads[0].functions) EXPECT_EQ(f.stats.on_cpu_ns, f.stats.inclusive_ns);
}

// The replay's lines, words joined by one space.
std::vector<std::string> replay_lines(std::vector<OffSpan> spans, BuildOptions options = {}) {
  EventScript script;
  const auto events = script.parse(kProgram);
  Names names(script.symbols());
  std::ostringstream out;
  Replay view(names, out);
  ProfileBuilder builder(options, &script.symbols(), &view);
  builder.set_origin(0);
  builder.add(thread_with(std::move(spans)), events);
  // The profile itself is not needed, but the builder must finish before the text is read, since
  // the view writes to out as the builder drives it.
  builder.finish();
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) {
    // Splitting into words drops the column padding, so the expected lines do not depend on
    // widths.
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    lines.push_back(joined);
  }
  return lines;
}

TEST(Replay, TimesOffTheProcessorAreLinesInsideTheFramesOpenThen) {
  // The first column is in microseconds and durations are in nanoseconds. Frames still show wall
  // time: nanosleep reads 100 ns although 80 of them were off.
  const std::vector<std::string> want = {
      "== thread main (id 7)",
      "time duration call",
      "0.000 us main {",
      "0.010 us call nanosleep {",
      "0.020 us 80 ns (off the processor: waiting)",
      "0.110 us 100 ns } nanosleep",
      "0.120 us work {",
      "0.150 us 20 ns (off the processor: preempted)",
      "0.200 us 80 ns } work",
      "0.300 us 300 ns } main",
  };
  EXPECT_EQ(replay_lines({{20, 100, false}, {150, 170, true}}), want);
}

TEST(Replay, TimesOffTheProcessorFollowTheFilters) {
  BuildOptions min30;
  // The 80 ns wait passes the limit and the 20 ns preemption does not. With nothing left inside
  // it, work shrinks to a single line without braces.
  min30.filters.min_duration_ns = 30;
  const std::vector<std::string> want = {
      "== thread main (id 7)",
      "time duration call",
      "0.000 us main {",
      "0.010 us call nanosleep {",
      "0.020 us 80 ns (off the processor: waiting)",
      "0.110 us 100 ns } nanosleep",
      "0.120 us 80 ns work",
      "0.300 us 300 ns } main",
  };
  EXPECT_EQ(replay_lines({{20, 100, false}, {150, 170, true}}, min30), want);
}

TEST(ChromeExport, ATimeOffTheProcessorIsASliceOfItsOwnOnTheThreadsTrack) {
  EventScript script;
  const auto events = script.parse(kProgram);
  Names names(script.symbols());
  StringOutput out;
  {
    ChromeTraceWriter writer(out, names, ProcessInfo{"/bin/prog", 42});
    ProfileBuilder builder({}, &script.symbols(), &writer);
    builder.set_origin(0);
    builder.add(thread_with({{150, 170, true}}), events);
    // The argument is evaluated first, so the builder has finished before the writer closes its
    // output.
    writer.finish(builder.finish());
  }
  // Times are in microseconds, so the span from 150 to 170 ns becomes ts 0.150 and dur 0.020. The
  // match is on exact text, so key order and the three decimals count.
  EXPECT_NE(out.text.find("{\"ph\":\"X\",\"name\":\"off the processor\",\"cat\":\"off-cpu\",\"ts\":0.150,\"dur\":0.020,"
                            "\"pid\":42,\"tid\":7,\"args\":{\"preempted\":true}}"),
            std::string::npos)
      << out.text;
}

}  // namespace
