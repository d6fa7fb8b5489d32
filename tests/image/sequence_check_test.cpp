// The per-thread sequence check on synthetic event sequences: the sequences
// the placement produces pass, including the unbalanced ones it allows, and
// each broken one is named by rule at the event that breaks it.
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "sequence_check.h"

namespace image = ombrel::image;

namespace {

using ombrel::probes::Kind;
using image::SequenceEvent;

// The program's functions start 0x100 apart and are at most 0x80 long, so their ranges never
// touch, and an address such as 0x1104 lies inside A without starting a function.
constexpr std::uint64_t A = 0x1100;  // no tail jump
constexpr std::uint64_t B = 0x1200;  // returns on one path, tail-jumps on another
constexpr std::uint64_t C = 0x1300;  // no tail jump
constexpr std::uint64_t T = 0x1400;  // an import thunk
constexpr std::uint64_t D = 0x1500;  // no tail jump
constexpr std::uint64_t E = 0x1600;  // no tail jump
constexpr std::uint64_t I = 0x1700;  // an inline function: no tail jump, another file's copy has one
// This and the addresses below it lie far above every function of the program, so the checker must
// take a call to them as one that leaves the program.
constexpr std::uint64_t kOutside = 0xf7001000;  // an imported function
constexpr std::uint64_t kThrow = 0xf7002000;
constexpr std::uint64_t kResume = 0xf7003000;
constexpr std::uint64_t kSetjmp = 0xf7004000;
constexpr std::uint64_t kLongjmp = 0xf7005000;
constexpr std::uint64_t kBeginCatch = 0xf7006000;

// These builders give an event its kind, the function whose site recorded it and, for a start or a
// tail jump, where control goes. The other kinds have no destination and pass 0.
SequenceEvent enter(std::uint64_t f) { return {ombrel::probes::Kind::Enter, f, 0}; }
SequenceEvent exit_(std::uint64_t f) { return {ombrel::probes::Kind::Exit, f, 0}; }
SequenceEvent start(std::uint64_t f, std::uint64_t to) { return {ombrel::probes::Kind::Start, f, to}; }
SequenceEvent end(std::uint64_t f) { return {ombrel::probes::Kind::End, f, 0}; }
SequenceEvent tail(std::uint64_t f, std::uint64_t to) { return {ombrel::probes::Kind::TailMerge, f, to}; }
SequenceEvent back_stop(std::uint64_t f) { return {ombrel::probes::Kind::BackStop, f, 0}; }
// `live` is how many activations of f were counted as still on the stack when the handler ran.
// With recursion it says which of them caught; 0 means not counted, and then the innermost one is
// taken.
SequenceEvent handler(std::uint64_t f, std::uint32_t live = 0) {
  return {ombrel::probes::Kind::CatchOrFinally, f, 0, false, false, live};
}
// Marks an entry that interrupted the thread, as a signal handler's does. Only the entry needs it;
// the handler's later events are written plain.
SequenceEvent async(SequenceEvent e) {
  e.async_entry = true;
  return e;
}
// Marks an event recorded while another probe was still at work. Unlike the flag above, the tests
// set it on the exit as well as on the entry.
SequenceEvent nested(SequenceEvent e) {
  e.nested = true;
  return e;
}

// Events are counted from 0. `open_at_end` counts brackets as well as activations, so enter(A),
// start(A, kOutside) leaves 2 open.
struct Case {
  const char* what;
  std::vector<SequenceEvent> events;
  std::vector<std::pair<std::size_t, std::string>> violations;  // event, rule
  std::size_t open_at_end = 0;
};

// One checker serves all tests. It is built on the first call and handed out as const, and each
// check starts from an empty stack, so the order of the tests does not matter.
const image::SequenceChecker& checker() {
  static const image::SequenceChecker instance(
      std::vector<image::FunctionFacts>{{"A", A, A + 0x80, false},
                                        {"B", B, B + 0x80, true},
                                        {"C", C, C + 0x80, false},
                                        {"T", T, T + 0x10, true},
                                        {"D", D, D + 0x80, false},
                                        {"E", E, E + 0x80, false},
                                        {"I", I, I + 0x80, false, true}},
      [](std::uint64_t destination) -> std::string {
        // The names decide how a call out may end: a throw or resume may be followed by a handler
        // further out, a longjmp by the second end of a setjmp bracket. Every other address,
        // kOutside among them, gets the name of a plain function.
        switch (destination) {
          case kThrow: return "__cxa_throw";
          case kResume: return "_Unwind_Resume";
          case kSetjmp: return "_setjmp";
          case kLongjmp: return "__longjmp_chk";
          case kBeginCatch: return "__cxa_begin_catch";
          default: return "write";
        }
      });
  return instance;
}

// Compares the event and the rule of every violation, in order, but not its text. A case that
// breaks two rules at one event must list both in the order in which the checker reports them.
void expect(const Case& c) {
  SCOPED_TRACE(c.what);
  const auto result = checker().check(c.events);
  std::vector<std::pair<std::size_t, std::string>> got;
  for (const auto& v : result.violations) got.push_back({v.event, v.rule});
  EXPECT_EQ(got, c.violations);
  EXPECT_EQ(result.open_at_end, c.open_at_end);
}

// Among these are sequences that look unbalanced. After tail(B, C) there is no exit of B: C's exit
// ends the whole call, and since B was the function called, A still owes a back-stop. After a
// handler event, everything above the catching function counts as closed.
TEST(SequenceCheck, WhatThePlacementProducesPasses) {
  const Case cases[] = {
      {"a direct call nests", {enter(A), enter(C), exit_(C), exit_(A)}, {}},
      {"a callee with a tail jump that returned is followed by its back-stop",
       {enter(A), enter(B), exit_(B), back_stop(A), exit_(A)}, {}},
      {"an import thunk, with a callback from outside before the return",
       {enter(A), enter(T), tail(T, kOutside), enter(C), exit_(C), back_stop(A), exit_(A)}, {}},
      {"a tail jump into the program: the back-stop belongs to the function called",
       {enter(A), enter(B), tail(B, C), enter(C), exit_(C), back_stop(A), exit_(A)}, {}},
      {"a bracket with a callback inside", {enter(A), start(A, kOutside), enter(C), exit_(C), end(A), exit_(A)}, {}},
      {"a bracket whose destination is the program's own",
       {enter(A), start(A, C), enter(C), exit_(C), end(A), exit_(A)}, {}},
      {"a bracket around a call that never returns stays open", {enter(A), start(A, kOutside)}, {}, 2},
      {"a handler block closes what the exception left",
       {enter(A), enter(C), start(C, kThrow), handler(A), exit_(A)}, {}},
      {"a landing pad that ends in the unwinder's resume call",
       {enter(C), enter(A), start(A, kThrow), handler(A), start(A, kResume), handler(C), exit_(C)}, {}},
      {"an inline function's call with the back-stop another copy needs",
       {enter(A), enter(I), exit_(I), back_stop(A), exit_(A)}, {}},
      {"an inline function's call without it", {enter(A), enter(I), exit_(I), exit_(A)}, {}},
  };
  for (const auto& c : cases) expect(c);
}

// Something missing is reported at the first event that shows it. In enter(A), enter(B), exit_(B),
// exit_(A) the back-stop is missed at event 3, where A goes on without it. A wrong event also
// leaves the stack usable: end(C) inside A's bracket is refused and closes nothing, so A and its
// bracket are the 2 still open.
TEST(SequenceCheck, EachBrokenSequenceIsNamedAtItsEvent) {
  const Case cases[] = {
      {"an exit that is not the innermost activation's", {enter(A), enter(C), exit_(A)}, {{2, "exit-not-innermost"}}},
      {"a bracket closed by another function",
       {enter(A), start(A, kOutside), enter(C), end(C), exit_(C)}, {{3, "end-not-innermost-bracket"}}, 2},
      {"a direct callee with a tail jump returns without a back-stop",
       {enter(A), enter(B), exit_(B), exit_(A)}, {{3, "back-stop-missing"}}},
      {"a back-stop after a callee without a tail jump",
       {enter(A), enter(C), exit_(C), back_stop(A), exit_(A)}, {{3, "back-stop-unexpected"}}},
      {"a back-stop after an inline function's call, later than at once",
       {enter(A), enter(I), exit_(I), start(A, kOutside), end(A), back_stop(A), exit_(A)}, {{5, "back-stop-unexpected"}}},
      {"a back-stop after a bracket",
       {enter(A), start(A, kOutside), end(A), back_stop(A), exit_(A)}, {{3, "back-stop-unexpected"}}},
      {"a tail jump whose activation goes on",
       {enter(A), enter(B), tail(B, C), exit_(B)}, {{3, "destination-not-entered"}, {3, "exit-not-innermost"}}, 1},
      {"a handler block of a function that is not open",
       {enter(A), exit_(A), enter(C), handler(A)}, {{3, "handler-without-open-function"}}, 1},
      {"an address that starts no function", {enter(A), enter(0x1104)}, {{1, "unknown-function"}}, 1},
      {"a thread that starts inside an activation",
       {exit_(A)}, {{0, "thread-starts-outside-an-activation"}, {0, "exit-not-innermost"}}},
      {"a bracket opened for a function that is not innermost",
       {enter(A), start(C, kOutside), end(C), exit_(A)}, {{1, "bracket-outside-its-function"}}},
      {"a bracket to the program's own function that never enters it",
       {enter(A), start(A, C), end(A), exit_(A)}, {{2, "destination-not-entered"}}},
  };
  for (const auto& c : cases) expect(c);
}

// The thread that called fork, in the child's trace, begins inside the
// functions it entered before: events of those frames open them below
// everything, and what happens above them is checked as anywhere.
TEST(SequenceCheck, AThreadThatBeginsInsideFunctionsClosesThemAndIsCheckedAboveThem) {
  // A frame from before the start becomes known only through its own event and then counts as
  // open. In end(A), enter(C), start(C, kOutside) the first event reveals A, so 3 are open at the
  // end. Such an event also closes what lies above it: end(D) at event 3 ends C's frames, and
  // exit_(C) at event 4 is refused.
  const Case cases[] = {
      {"the end of the call out that forked, then the returns", {end(A), exit_(A), exit_(C)}, {}},
      {"a back-stop first: fork was the tail jump of a function entered before", {back_stop(A), exit_(A)}, {}},
      {"work after the fork, then the returns",
       {end(A), enter(C), exit_(C), start(A, kOutside), end(A), exit_(A), exit_(D)}, {}},
      {"a callee with a tail jump returns below the start, and its back-stop follows",
       {exit_(B), back_stop(A), exit_(A)}, {}},
      {"an exception caught in a function entered before",
       {end(A), enter(C), start(C, kThrow), handler(D), exit_(D)}, {}},
      {"frames opened after the start stay open at the end", {end(A), enter(C), start(C, kOutside)}, {}, 3},
      {"a callee with a tail jump returns below the start without its back-stop",
       {exit_(B), exit_(A)}, {{1, "back-stop-missing"}}},
      {"an exit of a function entered before while one entered after is innermost",
       {enter(C), exit_(A)}, {{1, "exit-not-innermost"}}},
      {"the end of a call out of a function entered before, and then an exit of a frame it closed",
       {end(A), enter(C), start(C, kOutside), end(D), exit_(C), exit_(A)}, {{4, "exit-not-innermost"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh object, as this one carries the thread's state from event to event.
    // begin_inside comes before the first event, because that event is already judged by it;
    // finish comes last and gives the result.
    image::ThreadSequenceCheck thread(checker());
    thread.begin_inside();
    for (const auto& event : c.events) thread.add(event);
    const auto result = thread.finish();
    std::vector<std::pair<std::size_t, std::string>> got;
    for (const auto& v : result.violations) got.push_back({v.event, v.rule});
    EXPECT_EQ(got, c.violations);
    EXPECT_EQ(result.open_at_end, c.open_at_end);
  }
  // The same events from a thread that began at its first event are faults.
  expect({"without it", {end(A), exit_(A)},
          {{0, "thread-starts-outside-an-activation"}, {0, "end-not-innermost-bracket"}, {1, "exit-not-innermost"}}});
}

// The two `left_by` numbers count frames, brackets included, that were closed by something other
// than their own exit or end. A throw from C straight into a handler of A leaves C and its
// bracket, so it counts 2.
struct NonLocalCase {
  const char* what;
  std::vector<SequenceEvent> events;
  std::vector<std::pair<std::size_t, std::string>> violations;  // event, rule
  std::size_t open_at_end = 0, left_by_exception = 0, left_by_longjmp = 0;
};

// Runs the sequence twice, first for the violations and the open frames and then for the counters.
// Both runs must agree, since the checker keeps nothing from the first.
void expect(const NonLocalCase& c) {
  expect(Case{c.what, c.events, c.violations, c.open_at_end});
  const auto result = checker().check(c.events);
  EXPECT_EQ(result.left_by_exception, c.left_by_exception) << c.what;
  EXPECT_EQ(result.left_by_longjmp, c.left_by_longjmp) << c.what;
  EXPECT_EQ(result.events, c.events.size()) << c.what;
  EXPECT_EQ(result.violation_count, c.violations.size()) << c.what;
}

// Each round enters C, which calls D and then throws to A, and A opens and closes a bracket for
// the catch. If frames were not dropped at the handler, they would pile up: 1000 throws must leave
// 2 x 1000 = 2000 by exception and none open.
std::vector<SequenceEvent> catches_in_a_loop(int throws) {
  std::vector<SequenceEvent> events{enter(A)};
  for (int i = 0; i < throws; ++i) {
    for (const auto& e : {enter(C), enter(D), exit_(D), start(C, kThrow), handler(A), start(A, kBeginCatch), end(A)}) {
      events.push_back(e);
    }
  }
  events.push_back(exit_(A));
  return events;
}

TEST(SequenceCheck, NonLocalExitsThroughOutsideCodeAreCountedNotViolations) {
  // The counts show which frame was taken. In the longjmp to an outer A, the frames D, the inner
  // A, E and E's bracket make 4; stopping at the inner A would give 2 and leave D in the way of
  // the exits that follow. In the recursion A, C, A', a count of one live A drops the bracket, A'
  // and C, so 3, while a count of two drops the bracket alone.
  const NonLocalCase cases[] = {
      {"a try/catch in a loop", catches_in_a_loop(1000), {}, 0, 2000, 0},
      {"longjmp over three frames: setjmp returns a second time",
       {enter(A), start(A, kSetjmp), end(A), enter(C), enter(D), enter(E), start(E, kLongjmp), end(A), exit_(A)},
       {}, 0, 0, 4},
      {"longjmp to an outer activation of the function that called setjmp, an inner one open",
       {enter(C), enter(A), start(A, kSetjmp), end(A), enter(D), enter(A), start(A, kSetjmp), end(A), enter(E),
        start(E, kLongjmp), end(A), exit_(A), exit_(C)},
       {}, 0, 0, 4},
      {"longjmp from a callback over the library that called it",
       {enter(A), start(A, kSetjmp), end(A), start(A, kOutside), enter(C), start(C, kLongjmp), end(A), exit_(A)},
       {}, 0, 0, 3},
      {"an exception from a callback, caught inside the library",
       {enter(A), start(A, kOutside), enter(C), start(C, kThrow), end(A), exit_(A)}, {}, 0, 2, 0},
      {"the same through the callback's cleanup pad",
       {enter(A), start(A, kOutside), enter(C), start(C, kThrow), handler(C), start(C, kResume), end(A), exit_(A)},
       {}, 0, 3, 0},
      {"recursion A -> C -> A', counted one live A: the outer one catches",
       {enter(A), enter(C), enter(A), start(A, kThrow), handler(A, 1), exit_(A)}, {}, 0, 3, 0},
      {"the same counted two: A' catches and returns",
       {enter(A), enter(C), enter(A), start(A, kThrow), handler(A, 2), exit_(A), exit_(C), exit_(A)}, {}, 0, 1, 0},
      {"the same not counted: the innermost is taken, the outer frames stay open",
       {enter(A), enter(C), enter(A), start(A, kThrow), handler(A), exit_(A)}, {}, 2, 1, 0},
      {"more live activations counted than are open",
       {enter(A), enter(C), start(C, kThrow), handler(A, 2), exit_(A)},
       {{3, "handler-without-open-function"}}, 0, 2, 0},
  };
  for (const auto& c : cases) expect(c);
}

// What the interrupted code still owes, be it a back-stop or an entry of its destination, is set
// aside while the handler runs and asked for again after its exit. The handler itself owes no
// back-stop even if it has a tail jump, because no direct call of the program entered it.
TEST(SequenceCheck, ASignalHandlerMayEnterBetweenAnyTwoEvents) {
  const NonLocalCase cases[] = {
      {"between a direct call's return and its back-stop: a handler with a tail jump of its own",
       {enter(A), enter(B), exit_(B), async(enter(B)), exit_(B), back_stop(A), exit_(A)}, {}},
      {"between a bracket to the program and its entry",
       {enter(A), start(A, C), async(enter(D)), exit_(D), enter(C), exit_(C), end(A), exit_(A)}, {}},
      {"between a tail jump into the program and its entry",
       {enter(A), enter(B), tail(B, C), async(enter(D)), enter(E), exit_(E), exit_(D), enter(C), exit_(C),
        back_stop(A), exit_(A)},
       {}},
      {"recorded inside another probe, without the entry flag",
       {enter(A), start(A, C), nested(enter(D)), nested(exit_(D)), enter(C), exit_(C), end(A), exit_(A)}, {}},
      {"inside a bracket's outside code", {enter(A), start(A, kOutside), async(enter(B)), exit_(B), end(A), exit_(A)},
       {}},
  };
  for (const auto& c : cases) expect(c);
}

// The limits of the allowances above. Each case takes away one thing that would excuse it, such as
// the flag on the entry, the call to setjmp or the throw, and the event that was accepted before
// must now be a violation.
TEST(SequenceCheck, WhatNoUnwindingOrSignalExplainsStillFails) {
  const NonLocalCase cases[] = {
      {"the same handler entry without its flag",
       {enter(A), start(A, C), enter(D), exit_(D), enter(C), exit_(C), end(A), exit_(A)},
       {{2, "destination-not-entered"}}},
      {"a synchronous call after a handler is still checked",
       {enter(A), async(enter(B)), exit_(B), enter(B), exit_(B), exit_(A)}, {{5, "back-stop-missing"}}},
      {"the interrupted sequence goes on while the handler is innermost",
       {enter(A), start(A, kOutside), async(enter(C)), end(A), exit_(A)}, {{3, "end-not-innermost-bracket"}}, 0, 1},
      {"setjmp's second return while an activation is innermost",
       {enter(A), start(A, kSetjmp), end(A), enter(C), end(A), exit_(C), exit_(A)},
       {{4, "end-not-innermost-bracket"}}},
      {"a bracket closes twice though its function never called setjmp",
       {enter(A), start(A, kOutside), end(A), enter(C), start(C, kLongjmp), end(A), exit_(A)},
       {{5, "end-not-innermost-bracket"}}, 0, 0, 2},
      {"a handler block while an activation is innermost: nothing threw",
       {enter(A), enter(C), handler(A), exit_(A)}, {{2, "handler-without-call-out"}}, 0, 1},
  };
  for (const auto& c : cases) expect(c);
}

}  // namespace

namespace {

// Random sequences, flags and all: the model never loses its footing (the
// sanitizer build runs this too), and every violation is listed once, in
// order, at an event of the sequence.
TEST(SequenceCheck, RandomSequencesAreJudgedWithoutLosingTrack) {
  // The seed is fixed and the numbers are reduced with %, not with a standard distribution, whose
  // results differ between libraries. So a round that fails fails again under the same number.
  std::mt19937_64 random(20261222);
  // The moduli below repeat the lengths of these two arrays, 6 and 7, and must change with them.
  const std::uint64_t functions[] = {A, B, C, D, E, T};
  const std::uint64_t destinations[] = {A, C, kOutside, kThrow, kResume, kSetjmp, kLongjmp};
  for (int round = 0; round < 500; ++round) {
    std::vector<SequenceEvent> events;
    // From 0 to 299 events, so empty sequences are judged too.
    const std::size_t count = random() % 300;
    for (std::size_t i = 0; i < count; ++i) {
      // The kind takes the values 0 to 6, one for each of the seven kinds that the builders above
      // make. Inside braces the three draws happen from left to right, which keeps the sequence
      // the same for every compiler.
      SequenceEvent e{static_cast<ombrel::probes::Kind>(random() % 7), functions[random() % 6],
                      destinations[random() % 7]};
      // Each flag is set on about one event in 16, often enough to mix with plain events and
      // seldom enough to leave long stretches without it.
      e.nested = random() % 16 == 0;
      e.async_entry = random() % 16 == 0;
      e.live_activations = static_cast<std::uint32_t>(random() % 4);
      events.push_back(e);
    }
    const auto result = checker().check(events);
    ASSERT_EQ(result.violations.size(), result.violation_count) << "round " << round;
    ASSERT_EQ(result.events, events.size());
    for (std::size_t i = 0; i < result.violations.size(); ++i) {
      // A sequence that just stops must not be reported at an index one past its last event.
      ASSERT_LT(result.violations[i].event, events.size()) << "round " << round;
      if (i > 0) {
        // Equal indices are allowed, since one event can break two rules, as exit_(B) after
        // tail(B, C) does.
        ASSERT_LE(result.violations[i - 1].event, result.violations[i].event) << "round " << round;
      }
    }
  }
}

}  // namespace
