// The builder takes a call out whose end is the next event of the same batch
// in one step, without the stack model's frame (StackModel::call_out_returned).
// Given one event per add() it never can, so each event goes through the
// model: both ways must give the same profile, whatever the events, the
// filters and the compensation, built whole or in parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "call_tree.h"
#include "event_script.h"
#include "profile_dump.h"

namespace {

using namespace ombrel::profile;
using profile_testing::dump;
using profile_testing::EventScript;

const ThreadInfo kThread{7, false};

// With `batch` 1 this gives the reference profile that the other ways of building are compared
// with. `batch` must not be 0, or the loop would never advance; the last batch is shortened to the
// events that are left.
std::string in_batches(const EventScript& script, const std::vector<Event>& events, const BuildOptions& options,
                       size_t batch) {
  ProfileBuilder builder(options, &script.symbols());
  builder.set_origin(0);
  for (size_t at = 0; at < events.size(); at += batch) {
    builder.add(kThread, std::span<const Event>(events.data() + at, std::min(batch, events.size() - at)));
  }
  return dump(builder.finish());
}

// Parts from each cut to the next, each part's events given `batch` at a
// time; a refused part's events are added the same way.
std::string in_parts(const EventScript& script, const std::vector<Event>& events, const std::vector<size_t>& cuts,
                     const BuildOptions& options, size_t batch) {
  ProfileBuilder builder(options, &script.symbols());
  builder.set_origin(0);
  // Callers must leave out options that rule out parts, such as a depth limit, or this expectation
  // fails.
  EXPECT_TRUE(builder.can_build_in_parts());
  size_t begin = 0;
  // Runs once more than there are cuts, so that the last part reaches the end of the events: cuts
  // 3 and 7 of 10 events give the ranges 0-3, 3-7 and 7-10. The cuts must be in ascending order.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : events.size();
    auto part = builder.start_part(kThread);
    for (size_t at = begin; at < end; at += batch) {
      part->add(std::span<const Event>(events.data() + at, std::min(batch, end - at)));
    }
    // The parts are joined in event order, and a refused range is added to the builder before the
    // next part starts, so no event is lost or moved.
    if (!builder.join(kThread, *part)) {
      for (size_t at = begin; at < end; at += batch) {
        builder.add(kThread, std::span<const Event>(events.data() + at, std::min(batch, end - at)));
      }
    }
    begin = end;
  }
  return dump(builder.finish());
}

struct Options {
  const char* what;
  BuildOptions options;
};

std::vector<Options> all_options() {
  std::vector<Options> all;
  all.push_back({"no filters", {}});
  BuildOptions window;
  window.filters.from_ns = 25;
  window.filters.to_ns = 120;
  all.push_back({"a time window", window});
  BuildOptions short_frames;
  short_frames.filters.min_duration_ns = 3;
  all.push_back({"a minimum duration", short_frames});
  BuildOptions compensated;
  compensated.event_cost_ns = {1.5, 1.5, 1, 2, 1, 1, 30};
  all.push_back({"compensation", compensated});
  BuildOptions shallow;
  shallow.filters.max_depth = 2;
  all.push_back({"a depth limit", shallow});
  BuildOptions low_limit;
  low_limit.stack_limit = 3;
  all.push_back({"a low stack limit", low_limit});
  return all;
}

struct Case {
  const char* what;
  const char* events;
};

// Each next to what would make the one step wrong.
const Case kCases[] = {
    {"calls out of the innermost activation, alternating destinations, at several depths", R"(
      0  enter main
      1  call main write
      4  end main
      5  call main flush
      9  end main
      10 enter work
      12 call work write
      13 end work
      14 call work flush
      20 end work
      21 call work write
      27 end work
      28 enter leaf
      30 call leaf write
      33 end leaf
      34 exit leaf
      35 exit work
      36 call main write
      40 end main
      41 exit main)"},
    {"a call out before any activation, and of a function that is not innermost", R"(
      0  call main write
      2  end main
      3  enter main
      4  enter work
      5  call main write
      7  end main
      8  exit work
      9  exit main)"},
    {"an end of another function than the call out's", R"(
      0  enter main
      1  enter work
      2  call work write
      4  end main
      5  call work flush
      6  end work
      7  exit work
      8  exit main)"},
    {"setjmp, longjmp and throw as destinations", R"(
      0  enter main
      1  call main setjmp
      2  end main
      3  enter work
      4  call work longjmp
      5  end main
      6  enter work
      7  call work __cxa_throw
      8  end work
      9  call work __cxa_throw
      10 handler main
      11 exit main)"},
    {"nested calls out, and a signal handler's run right after a call out, whose tail jump returns", R"(
      0  enter main
      1  call main write nested
      2  end main nested
      3  enter on_signal nested
      4  exit on_signal nested
      5  call main write
      6  end main
      7  enter tock nested
      8  tail tock ext nested
      9  enter after
      10 exit after
      11 enter tick async
      12 call tick write
      13 end tick
      14 exit tick
      15 exit main)"},
    {"a call out while a tail jump's destination is pending, and above outside code", R"(
      0  enter main
      1  enter a
      2  tail a ext
      3  call main write
      4  end main
      5  enter b
      6  tail b elsewhere
      7  call b write
      8  end b
      9  exit main)"},
    {"a clock going backwards inside a call out, and a call out still open at the end", R"(
      0   enter main
      100 call main write
      50  end main
      60  call main flush
      70  end main
      80  call main write)"},
    {"a call out flagged as an asynchronous entry", R"(
      0  enter main
      1  call main write async
      2  end main
      3  call main write
      4  end main async
      5  exit main)"},
};

TEST(Batches, CallsOutTakenInOneStepGiveTheProfileOfEachEventThroughTheModel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EventScript script;
    const auto events = script.parse(c.events);
    for (const Options& o : all_options()) {
      SCOPED_TRACE(o.what);
      // Rebuilt for each set of options, because the options change the profile itself and not
      // only the way it is built.
      const std::string want = in_batches(script, events, o.options, 1);
      // Small batches split some pairs and keep others. In the first script, batches of 2 part the
      // call at 1 from its end at 4 but hold the pair at 12 and 13 together; batches of 3 keep the
      // first pair whole.
      for (size_t batch : {size_t{2}, size_t{3}, events.size()}) {
        SCOPED_TRACE("batches of " + std::to_string(batch));
        EXPECT_EQ(in_batches(script, events, o.options, batch), want);
      }
      if (o.options.filters.max_depth != BuildOptions{}.filters.max_depth) continue;  // no parts then
      // Tries each place where both parts hold at least one event, so some cuts fall between a
      // call out and its end.
      for (size_t cut = 1; cut < events.size(); ++cut) {
        SCOPED_TRACE("in parts, cut before event " + std::to_string(cut));
        EXPECT_EQ(in_parts(script, events, {cut}, o.options, events.size()), want);
      }
    }
  }
}

// A part holds one frame for the stack below its start, which no event
// names; an event naming the same address must not take it for its own.
TEST(Batches, ACallOutOfTheHighestAddressInAPartIsNotOneOfTheFrameBelowIt) {
  EventScript script;
  auto events = script.parse(R"(
    0 enter top
    1 enter g
    2 back g
    3 call top write
    4 end top
    5 exit g)");
  const uint64_t top = script.address("top");
  // Done on the parsed events, after which top's enter, call and end carry the largest 64-bit
  // value in place of the address the script gave it.
  for (Event& event : events) {
    if (event.function == top) event.function = ~uint64_t{0};
  }
  const std::string want = in_batches(script, events, {}, 1);
  // With the cut before event 3, the second part opens with the call out of top while top and g
  // both lie below its start.
  for (size_t cut = 1; cut < events.size(); ++cut) {
    SCOPED_TRACE("cut before event " + std::to_string(cut));
    EXPECT_EQ(in_parts(script, events, {cut}, {}, events.size()), want);
  }
}

// Random streams that are mostly calls out, with the events around them
// that change what a call out does: built in batches of random sizes, whole
// and in parts, as each event through the model builds them.
TEST(Batches, RandomStreamsOfCallsOutGiveTheSameProfileInAnyBatches) {
  // The fixed seed gives the same streams on each run. The batch sizes and cuts below draw from
  // this generator too, so adding a draw or a set of options changes the rounds that follow.
  std::mt19937_64 random(7);
  const char* const functions[] = {"f", "g", "h"};
  const char* const destinations[] = {"write", "flush", "read", "setjmp", "longjmp", "__cxa_throw"};
  const auto options = all_options();
  size_t pairs = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EventScript script;
    std::string text;
    // Follows only the enters, exits and tail jumps written to the text. It is not unwound for
    // longjmp, __cxa_throw or a handler, so later lines can name functions that were already
    // jumped out of.
    std::vector<std::string> stack;
    uint64_t t = 0;
    const size_t count = 20 + random() % 150;
    for (size_t i = 0; i < count; ++i) {
      // A step may be 0, so neighbouring events can share a time.
      t += random() % 5;
      const std::string function = functions[random() % 3];
      const std::string at = std::to_string(t) + ' ';
      const std::string flag = random() % 40 == 0 ? (random() % 2 ? " nested" : " async") : "";
      const auto roll = random() % 100;
      // An empty stack forces an enter, since the other branches take a name from the stack.
      if (roll < 20 || stack.empty()) {
        text += at + "enter " + function + flag + '\n';
        stack.push_back(function);
      } else if (roll < 35) {
        text += at + "exit " + stack.back() + '\n';
        stack.pop_back();
      } else if (roll < 85) {
        // Nine in ten go to the three plain destinations, the rest to setjmp, longjmp or
        // __cxa_throw.
        const char* destination = destinations[random() % 10 ? random() % 3 : 3 + random() % 3];
        // About one call in twelve names a function at random, which may or may not be the
        // innermost one.
        const std::string caller = random() % 12 ? stack.back() : function;
        text += at + "call " + caller + ' ' + destination + flag + '\n';
        // One call in ten gets no end. The end's time does not move `t`, so the clock can run
        // backwards: with `t` at 10 the end may be at 13 and the next event at 11.
        if (random() % 10) text += std::to_string(t + random() % 4) + " end " + caller + '\n';
        ++pairs;
      } else if (roll < 92) {
        text += at + "tail " + stack.back() + ' ' + (random() % 2 ? function : "ext") + '\n';
        stack.pop_back();
      } else if (roll < 96) {
        text += at + "back " + stack.back() + '\n';
      } else {
        text += at + "handler " + stack[random() % stack.size()] + '\n';
      }
    }
    const auto events = script.parse(text);
    for (const Options& o : options) {
      SCOPED_TRACE(o.what);
      const std::string want = in_batches(script, events, o.options, 1);
      // Stops at the first difference and prints the script, which can then be copied into kCases.
      ASSERT_EQ(in_batches(script, events, o.options, events.size()), want) << text;
      ASSERT_EQ(in_batches(script, events, o.options, 2 + random() % 9), want) << text;
      if (o.options.filters.max_depth != BuildOptions{}.filters.max_depth) continue;
      std::vector<size_t> cuts;
      // Each step is at least 1, so the cuts ascend and no part is empty.
      for (size_t c = 1 + random() % 9; c < events.size(); c += 1 + random() % 23) cuts.push_back(c);
      ASSERT_EQ(in_parts(script, events, cuts, o.options, events.size()), want) << text;
    }
  }
  // Guards against a change to the odds above that would leave few calls out to test. Calls
  // without an end are counted as well.
  EXPECT_GT(pairs, 3000u);
}

}  // namespace
