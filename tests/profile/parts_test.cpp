// A thread's events built in parts, each from a stack it does not know, and
// joined in order give the profile that adding them in order gives: the
// same nodes in the same order, the same figures, the same open frames.
// Parts that need more of the stack below them than they can check are
// refused and their events added instead, with the same result.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "call_tree.h"
#include "event_script.h"
#include "profile_dump.h"
#include "parallel_read.h"
#include "subprocess.h"
#include "trace/reader.h"
#include "trace_builder.h"

namespace {

using namespace ombrel::profile;
using profile_testing::EventScript;
using profile_testing::dump;

struct Result {
  std::string profile;
  size_t joined = 0, refused = 0;
};

const ThreadInfo kThread{7, false};

Result sequential(const EventScript& script, const std::vector<Event>& events, BuildOptions options = {}) {
  ProfileBuilder builder(options, &script.symbols());
  builder.set_origin(0);
  builder.add(kThread, events);
  return {dump(builder.finish())};
}

// Parts from each cut to the next (cuts ascending, within the events).
Result in_parts(const EventScript& script, const std::vector<Event>& events, const std::vector<size_t>& cuts,
                BuildOptions options = {}) {
  ProfileBuilder builder(options, &script.symbols());
  builder.set_origin(0);
  EXPECT_TRUE(builder.can_build_in_parts());
  Result result;
  size_t begin = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : events.size();
    const std::span<const Event> part_events(events.data() + begin, end - begin);
    auto part = builder.start_part(kThread);
    part->add(part_events);
    if (builder.join(kThread, *part)) {
      ++result.joined;
    } else {
      ++result.refused;
      builder.add(kThread, part_events);
    }
    begin = end;
  }
  result.profile = dump(builder.finish());
  return result;
}

std::vector<size_t> every(size_t step, size_t size) {
  std::vector<size_t> cuts;
  for (size_t c = step; c < size; c += step) cuts.push_back(c);
  return cuts;
}

enum class Joins { Always, NotAlways };

struct PartsCase {
  const char* what;
  std::string events;
  Joins joins;  // whether every cut of it must join
};

std::string loop_with_calls_out(int rounds) {
  std::string text = "0 enter main\n1 enter loop\n";
  uint64_t t = 2;
  const auto line = [&](const char* event) { text += std::to_string(t += 3) + ' ' + event + '\n'; };
  for (int i = 0; i < rounds; ++i) {
    for (const char* event : {"enter work", "enter leaf", "exit leaf", "call work write", "end work", "exit work",
                              "call loop flush", "end loop", "back loop"}) {
      line(event);
    }
  }
  line("exit loop");
  line("exit main");
  return text;
}

const PartsCase kCases[] = {
    {"a loop whose frames stay open across every cut, with calls out", loop_with_calls_out(4), Joins::Always},
    {"recursion across cuts: inclusive time counts the outermost activation once", R"(
      0  enter f
      10 enter f
      20 enter g
      25 enter f
      30 exit f
      35 exit g
      40 exit f
      50 enter g
      60 exit g
      70 exit f
      80 enter f
      90 exit f)",
     Joins::Always},
    {"tail jumps to instrumented and to outside code across cuts", R"(
      0  enter main
      10 enter a
      20 tail a b
      30 enter b
      40 exit b
      50 back main
      60 enter c
      70 tail c ext
      80 back main
      90 call main write
      100 end main
      110 exit main)",
     Joins::NotAlways},
    {"a call out that is open across a cut, and one to instrumented code", R"(
      0  enter main
      10 call main qsort
      20 enter cmp
      30 exit cmp
      40 enter cmp
      50 exit cmp
      60 end main
      70 call main run
      80 enter run
      90 exit run
      100 end main
      110 exit main)",
     Joins::Always},
    {"handler blocks of frames open before the cut, counted and not", R"(
      0  enter f
      1  enter g
      2  enter f
      3  call f __cxa_throw
      4  handler f live=1
      5  call f __cxa_begin_catch
      6  end f
      7  enter h
      8  call h __cxa_throw
      9  handler f
      10 exit f
      11 enter f
      12 exit f)",
     Joins::NotAlways},
    {"a longjmp back to a setjmp made before the cut", R"(
      0  enter main
      10 call main setjmp
      20 end main
      30 enter deep
      40 enter deeper
      50 call deeper longjmp
      60 end main
      70 exit main)",
     Joins::NotAlways},
    {"a signal handler across a cut", R"(
      0  enter main
      10 enter work
      20 enter on_signal async
      30 exit on_signal
      40 exit work
      50 enter tick nested
      60 exit tick nested
      70 exit main)",
     Joins::NotAlways},
    {"a clock going backwards across a cut, and frames still open at the end", R"(
      0  enter main
      100 enter a
      50  exit a
      60  enter b
      70  enter c)",
     Joins::NotAlways},
    {"events no stack explains, across cuts", R"(
      0  exit nowhere
      10 enter main
      20 end main
      30 back other
      40 exit main
      50 exit main)",
     Joins::NotAlways},
};

TEST(BuildInParts, JoinedPartsGiveTheProfileOfTheEventsInOrderWhereverTheCuts) {
  for (const PartsCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EventScript script;
    const auto events = script.parse(c.events);
    const Result want = sequential(script, events);
    bool refused = false;
    for (size_t cut = 0; cut <= events.size(); ++cut) {
      SCOPED_TRACE("cut before event " + std::to_string(cut));
      const Result got = in_parts(script, events, {cut});
      ASSERT_EQ(got.profile, want.profile);
      refused |= got.refused != 0;
      if (c.joins == Joins::Always) {
        EXPECT_EQ(got.refused, 0u);
      }
    }
    for (size_t step = 1; step <= 3; ++step) {
      SCOPED_TRACE("a cut every " + std::to_string(step) + " events");
      const Result got = in_parts(script, events, every(step, events.size()));
      ASSERT_EQ(got.profile, want.profile);
      refused |= got.refused != 0;
    }
    // A case that never needs the refusal does not show that it works.
    EXPECT_EQ(refused, c.joins == Joins::NotAlways);
  }
}

TEST(BuildInParts, FiltersAndCompensationGiveTheSameProfileInParts) {
  EventScript script;
  const auto events = script.parse(loop_with_calls_out(6));
  BuildOptions options;
  options.filters.from_ns = 40;
  options.filters.to_ns = 150;
  options.filters.min_duration_ns = 4;
  // Each kind its own cost, the handler probe's far above the rest.
  options.event_cost_ns = {0.75, 1.25, 0.5, 2, 1, 1, 40};
  const Result want = sequential(script, events, options);
  for (size_t step : {1, 5, 16}) {
    SCOPED_TRACE("a cut every " + std::to_string(step) + " events");
    const Result got = in_parts(script, events, every(step, events.size()), options);
    EXPECT_EQ(got.profile, want.profile);
    EXPECT_EQ(got.refused, 0u);
  }
}

TEST(BuildInParts, SomeBuildsCannotBeMadeInParts) {
  EventScript script;
  BuildOptions depth_limited;
  depth_limited.filters.max_depth = 2;
  ProfileBuilder limited(depth_limited, &script.symbols());
  limited.set_origin(0);
  EXPECT_FALSE(limited.can_build_in_parts());  // depths are relative within a part
  ProfileBuilder no_origin(BuildOptions{}, &script.symbols());
  EXPECT_FALSE(no_origin.can_build_in_parts());  // the window starts at the first event
  struct Observer : SliceObserver {
    void slice(const Slice&) override {}
  } observer;
  ProfileBuilder observed(BuildOptions{}, &script.symbols(), &observer);
  observed.set_origin(0);
  EXPECT_FALSE(observed.can_build_in_parts());  // slices come in event order
}

// Random streams, mostly well nested with calls out, tail jumps, throws,
// longjmps and stray events: cut anywhere, the joined parts (or the events
// of those refused) give the same profile.
TEST(BuildInParts, RandomStreamsCutAnywhereGiveTheSameProfile) {
  std::mt19937_64 random(2026);
  const char* const names[] = {"f", "g", "h", "k", "write", "__cxa_throw", "longjmp", "setjmp"};
  size_t joined = 0, refused = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EventScript script;
    std::string text;
    std::vector<std::string> stack;
    uint64_t t = 0;
    const size_t count = 20 + random() % 200;
    for (size_t i = 0; i < count; ++i) {
      t += random() % 7;
      const std::string function = names[random() % 4];
      const std::string at = std::to_string(t) + ' ';
      const auto roll = random() % 1000;
      if (roll < 380 || stack.empty()) {
        text += at + "enter " + function + '\n';
        stack.push_back(function);
      } else if (roll < 720) {
        text += at + "exit " + stack.back() + '\n';
        stack.pop_back();
      } else if (roll < 860) {
        text += at + "call " + stack.back() + ' ' + names[random() % 8 ? 4 : 5 + random() % 3] + '\n';
        text += std::to_string(t) + " end " + stack.back() + '\n';
      } else if (roll < 920) {
        text += at + "tail " + stack.back() + ' ' + function + '\n';
        stack.back() = function;
        text += std::to_string(t) + " enter " + function + '\n';
      } else if (roll < 970) {
        text += at + "back " + stack.back() + '\n';
      } else if (roll < 985) {
        text += at + "handler " + stack[random() % stack.size()] + (random() % 2 ? " live=1" : "") + '\n';
      } else {
        // Noise: an event of a random kind and function.
        const char* const kinds[] = {"enter", "exit", "end", "back", "handler"};
        text += at + kinds[random() % 5] + ' ' + function + (random() % 3 ? "" : " nested") + '\n';
      }
    }
    const auto events = script.parse(text);
    const Result want = sequential(script, events);
    for (int trial = 0; trial < 6; ++trial) {
      std::vector<size_t> cuts;
      for (size_t c = 1 + random() % 9; c < events.size(); c += 1 + random() % 23) cuts.push_back(c);
      const Result got = in_parts(script, events, cuts);
      ASSERT_EQ(got.profile, want.profile) << text;
      joined += got.joined;
      refused += got.refused;
    }
  }
  // Both ways were taken: the property holds of joins, not only of refusals.
  EXPECT_GT(joined, refused);
  EXPECT_GT(refused, 0u);
}

// The program's own trace (cut short), in segments of a few chunks so that
// worker 2's stack is open across every cut: built on 2, 4 and 9 threads it is
// the profile of one thread's reading, and no part is refused.
TEST(BuildInParts, TheProgramsTraceBuiltOnManyThreadsIsItsProfileOnOne) {
  const auto trace = ombrel::trace::Trace::open(std::string(FIXTURES) + "/threeworkers-cut-short.trace");
  const auto& calibration = trace.calibration();
  ASSERT_TRUE(calibration.calibrated());
  TickScale scale;
  scale.calibrated = true;
  scale.first_ticks = calibration.pairs().front().ticks;
  scale.first_ns = static_cast<double>(calibration.pairs().front().monotonic_ns);
  scale.ns_per_tick = 1.0 / calibration.ticks_per_ns();
  std::vector<ThreadInfo> infos;
  for (const auto& thread : trace.threads()) infos.push_back(ThreadInfo{thread.tid, thread.index == 0});
  const uint64_t origin = trace.header().start_monotonic_ns;

  ProfileBuilder one(BuildOptions{}, nullptr);
  one.set_origin(origin);
  read_events(trace, scale, 1, [&](size_t thread, std::span<const Event> events) { one.add(infos[thread], events); });
  const std::string want = dump(one.finish());
  ASSERT_GT(trace.threads().size(), 1u);

  for (const unsigned jobs : {2u, 4u, 9u}) {
    for (const uint64_t segment_bytes : {1u, 8192u, 65536u}) {
      SCOPED_TRACE(std::to_string(jobs) + " jobs, segments of " + std::to_string(segment_bytes) + " bytes");
      ProfileBuilder many(BuildOptions{}, nullptr);
      many.set_origin(origin);
      uint64_t events = 0;
      const size_t refused = build_events(trace, scale, jobs, infos, many, [&](uint64_t n) { events += n; },
                                          segment_bytes);
      const Profile profile = many.finish();
      EXPECT_EQ(events, profile.total_events);
      EXPECT_EQ(refused, 0u);
      EXPECT_EQ(dump(profile), want);
    }
  }
}

// A version 5 trace of worker 2's shape, with a Time record every 40 events
// or so and the overflow function rebound before some of them: built in
// parts cut inside its chunks, on 2 and 4 threads, it is the profile of one
// thread's reading, and no part is refused (each cut lies inside calls that
// a part's first frames describe).
TEST(BuildInParts, PartsCutInsideChunksBuildTheProfileOfOneThread) {
  namespace format = ombrel::trace_format;
  trace_testing::TraceBuilder builder;
  constexpr uint32_t kMain = 0, kWork = 1, kOverflow = 2, kWrite = 0;
  uint64_t ticks = 1000;
  uint32_t events = 0;
  const auto event = [&](uint32_t kind, uint32_t id) {
    ticks += ++events % 40 == 0 ? 50000 : 3 + events % 5;  // a far step: the builder writes a Time record
    builder.event(kind, id, ticks);
  };
  for (uint32_t chunk = 0; chunk < 6; ++chunk) {
    builder.chunk(0, chunk, ticks);
    if (chunk == 0) {
      for (uint32_t id : {kMain, kWork, kOverflow}) builder.define_function(id, 0x1000 + 0x100 * id);
      builder.define_pair(kWrite, 0x1100, 0x7000);
      event(0, kMain);
    }
    for (uint32_t round = 0; round < 60; ++round) {
      event(0, kWork);
      for (uint32_t i = 0; i < 20; ++i) {
        event(2, kWrite);
        if (i % 7 == 3) {
          if (i % 2 == 1) builder.define_function(kOverflow, 0x2000 + 0x10 * (round % 5));
          event(0, kOverflow);
          event(1, kOverflow);
        }
        event(3, kWork);
      }
      event(1, kWork);
    }
  }
  testing_support::TemporaryFolder folder;
  const std::string path = folder.file("t.trace");
  testing_support::write_file(path, builder.bytes());
  const auto trace = ombrel::trace::Trace::open(path);
  ASSERT_GT(trace.scan(trace.threads().at(0), 1, 1).cuts.size(), 10u);
  const TickScale scale;
  const std::vector<ThreadInfo> infos = {kThread};

  ProfileBuilder one(BuildOptions{}, nullptr);
  one.set_origin(0);
  read_events(trace, scale, 1, [&](size_t thread, std::span<const Event> batch) { one.add(infos[thread], batch); });
  const std::string want = dump(one.finish());
  for (const unsigned jobs : {2u, 4u}) {
    for (const uint64_t cut_events : {1u, 64u, 1000u}) {
      SCOPED_TRACE(std::to_string(jobs) + " jobs, cuts every " + std::to_string(cut_events) + " events");
      ProfileBuilder many(BuildOptions{}, nullptr);
      many.set_origin(0);
      uint64_t taken = 0;
      const size_t refused = build_events(trace, scale, jobs, infos, many, [&](uint64_t n) { taken += n; }, 1,
                                          cut_events);
      const Profile profile = many.finish();
      EXPECT_EQ(taken, profile.total_events);
      EXPECT_EQ(refused, 0u);
      EXPECT_EQ(dump(profile), want);
    }
  }
}

}  // namespace
