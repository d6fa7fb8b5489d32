#include "call_tree.h"

#include <gtest/gtest.h>

#include <random>

#include "event_script.h"
#include "symbols.h"

namespace {

using namespace ombrel::profile;
using profile_testing::EventScript;

// The script has to stay with the profile: nodes and functions hold keys and addresses, and only
// script.symbols() turns them back into the names the tests ask for.
struct Built {
  EventScript script;
  Profile profile;

  // at() throws for a thread that is not there, so a profile without threads fails the test
  // instead of being read past its end.
  const ThreadProfile& thread(size_t i = 0) const { return profile.threads.at(i); }

  // A node by its path of labels from the root, "a/b/c".
  const TreeNode* node(const std::string& path, size_t thread_index = 0) const {
    const auto& t = thread(thread_index);
    Names names(script.symbols());
    std::vector<std::string> want;
    std::string part;
    // The path is split at every '/', so a label that contains a slash cannot be looked up. An
    // empty path gives no parts and matches no node.
    std::istringstream in(path);
    while (std::getline(in, part, '/')) want.push_back(part);
    // Node 0 is the root above all outermost frames. It has no place in a path, so the search
    // starts at 1.
    for (size_t i = 1; i < t.nodes.size(); ++i) {
      std::vector<std::string> got;
      // Walks from the node up through its parents and puts each label in front: for "a/b/c" got
      // grows from {c} to {b, c} to {a, b, c}. The whole path is compared, so "b" does not find
      // the b under a.
      for (size_t n = i; n != 0; n = t.nodes[n].parent) got.insert(got.begin(), names.label(t.nodes[n].key));
      if (got == want) return &t.nodes[i];
    }
    return nullptr;
  }
  // A missing node is recorded as a failure and answered with default figures, so the test goes on
  // to its other checks instead of dereferencing null.
  Stats at(const std::string& path, size_t thread_index = 0) const {
    const TreeNode* n = node(path, thread_index);
    EXPECT_NE(n, nullptr) << "no node " << path;
    return n ? n->stats : Stats{};
  }
  // Looks in the first thread only. The kind is part of the match: a call-out such as write is not
  // found under the default and has to be asked for as FrameKind::CallOut.
  Stats function(const std::string& name, FrameKind kind = FrameKind::Function) const {
    for (const auto& f : thread().functions) {
      if (f.kind == kind && script.symbols().name(f.address) == name) return f.stats;
    }
    // A failure that does not stop the test, because the ASSERT macros cannot be used in a
    // function that returns a value.
    ADD_FAILURE() << "no function " << name;
    return {};
  }
};

Built build(const std::string& text, BuildOptions options = {}, bool is_main = false) {
  Built built;
  const auto events = built.script.parse(text);
  // The symbols are passed after parse() has seen the text, and finish() has run before built is
  // returned and may move, so the builder works on symbols that stay in place.
  ProfileBuilder builder(options, &built.script.symbols());
  builder.add(ThreadInfo{7, is_main}, events);
  built.profile = builder.finish();
  return built;
}

// work runs 10 to 40 and 50 to 60, so 30 + 10 = 40 inclusive, with 10 as its minimum and 30 as its
// maximum. leaf takes 10 + 6 = 16 of that, which leaves work 24 exclusive and root 100 - 40 = 60.
TEST(CallTree, NestedActivationsGiveInclusiveExclusiveAndPerCallFigures) {
  const auto b = build(R"(
    0   enter root
    10  enter work
    15  enter leaf
    25  exit  leaf
    40  exit  work
    50  enter work
    52  enter leaf
    58  exit  leaf
    60  exit  work
    100 exit  root)");
  const Stats root = b.at("root");
  EXPECT_EQ(root.calls, 1u);
  EXPECT_EQ(root.inclusive_ns, 100u);
  EXPECT_EQ(root.exclusive_ns, 60u);
  const Stats work = b.at("root/work");
  EXPECT_EQ(work.calls, 2u);
  EXPECT_EQ(work.inclusive_ns, 40u);
  EXPECT_EQ(work.exclusive_ns, 24u);
  EXPECT_EQ(work.min_ns, 10u);
  EXPECT_EQ(work.max_ns, 30u);
  const Stats leaf = b.function("leaf");
  EXPECT_EQ(leaf.calls, 2u);
  EXPECT_EQ(leaf.inclusive_ns, 16u);
  EXPECT_EQ(leaf.exclusive_ns, 16u);
  EXPECT_EQ(leaf.average_ns(), 8u);
  EXPECT_TRUE(b.thread().open_at_end.empty());
  EXPECT_EQ(b.thread().unmatched_events, 0u);
}

// The three activations last 50, 30 and 10. Adding them would give 90 for a thread that ran 50, so
// the function's inclusive time counts the outermost one alone, while exclusive time adds up as 20
// + 20 + 10. The tree keeps the levels apart, hence 10 at f/f/f.
TEST(CallTree, RecursionCountsInclusiveTimeOnceAndEveryCall) {
  const auto b = build(R"(
    0  enter f
    10 enter f
    20 enter f
    30 exit f
    40 exit f
    50 exit f)");
  const Stats f = b.function("f");
  EXPECT_EQ(f.calls, 3u);
  EXPECT_EQ(f.inclusive_ns, 50u);
  EXPECT_EQ(f.exclusive_ns, 50u);
  EXPECT_EQ(b.at("f/f/f").inclusive_ns, 10u);
}

// The bracket runs from 10 to 90, which is 80. The two overflow activations inside it take 30 +
// 10, so 40 is left as write's own time, and work keeps 100 - 80 = 20.
TEST(CallTree, BracketTimeExcludesTheActivationsThatArriveInside) {
  // write calls back into the program's file buffer twice.
  const auto b = build(R"(
    0   enter work
    10  call  work write
    20  enter overflow
    50  exit  overflow
    60  enter overflow
    70  exit  overflow
    90  end   work
    100 exit  work)");
  const Stats write = b.at("work/write");
  EXPECT_EQ(write.calls, 1u);
  EXPECT_EQ(write.inclusive_ns, 80u);
  EXPECT_EQ(write.exclusive_ns, 40u);
  EXPECT_EQ(b.at("work/write/overflow").calls, 2u);
  EXPECT_EQ(b.function("write", FrameKind::CallOut).exclusive_ns, 40u);
  EXPECT_EQ(b.at("work").exclusive_ns, 20u);
}

TEST(CallTree, TailJumpToInstrumentedCodeStandsUnderTheCallerMarked) {
  // The entry at 13 is the jump's own target, so it becomes the marked frame and not a child of
  // one. The nanosecond between the jump at 12 and the entry belongs to caller: 10 + 1 + 10 = 21
  // exclusive. The back event at 41 finds target already closed and must not count as unmatched.
  const auto b = build(R"(
    0   enter caller
    10  enter thunk
    12  tail  thunk target
    13  enter target
    40  exit  target
    41  back  caller
    50  exit  caller)");
  const Stats thunk = b.at("caller/thunk");
  EXPECT_EQ(thunk.inclusive_ns, 2u);
  const Stats target = b.at("caller/target [tail jump from thunk]");
  EXPECT_EQ(target.calls, 1u);
  EXPECT_EQ(target.inclusive_ns, 27u);
  EXPECT_EQ(b.at("caller").exclusive_ns, 50u - 2u - 27u);
  EXPECT_EQ(b.thread().unmatched_events, 0u);
}

// No entry follows the jump, so the frame runs from the jump at 11 to the back event at 31, which
// is 20. Ending there is an ordinary return, hence no frame left by an exception.
TEST(CallTree, TailJumpToOutsideCodeLastsUntilTheCallersBackStop) {
  const auto b = build(R"(
    0   enter caller
    10  enter memset_thunk
    11  tail  memset_thunk memset
    31  back  caller
    40  exit  caller)");
  const Stats memset = b.at("caller/memset [tail jump from memset_thunk]");
  EXPECT_EQ(memset.inclusive_ns, 20u);
  EXPECT_EQ(b.function("memset", FrameKind::TailOut).exclusive_ns, 20u);
  EXPECT_EQ(memset.left_by_exception, 0u);
}

TEST(CallTree, OutsideCodeReachedByATailJumpCanCallBackIn) {
  // The start-up routine's thunk jumps to the initializer walker, which calls
  // the program's initializers.
  const auto b = build(R"(
    0   enter startup
    10  enter initterm_thunk
    11  tail  initterm_thunk initterm
    20  enter initializer
    30  exit  initializer
    40  back  startup
    50  exit  startup)");
  // initializer is not the target of the pending jump, so its entry is read as a call made by
  // initterm. That frame lasts from 11 to 40, 29 in all, and 10 of it is initializer's, which
  // leaves 19.
  EXPECT_EQ(b.at("startup/initterm [tail jump from initterm_thunk]/initializer").calls, 1u);
  EXPECT_EQ(b.at("startup/initterm [tail jump from initterm_thunk]").exclusive_ns, 19u);
}

// No frame is open below entry, so no back event can ever end the jump. The next entry ends it, at
// 25 - 5 = 20, and next becomes an outermost frame and not a child of outside. With a caller open
// below, as in the test before this one, the same entry would nest.
TEST(CallTree, TailJumpFromCodeThatOutsideCodeCalledEndsAtTheNextEvent) {
  // The process entry routine is called by the loader; its jump target is
  // outside code whose return no probe marks.
  const auto b = build(R"(
    0  enter entry
    5  tail  entry outside
    25 enter next
    30 exit  next)");
  EXPECT_EQ(b.at("outside [tail jump from entry]").inclusive_ns, 20u);
  EXPECT_EQ(b.at("next").calls, 1u);
  EXPECT_EQ(b.node("outside [tail jump from entry]/next"), nullptr);
}

TEST(CallTree, ActivationsLeftByAnExceptionEndWhereTheCatcherGoesOn) {
  // A landing pad is code of the catching function: the handler runs in
  // main's activation, and what the exception unwound ends there.
  const auto b = build(R"(
    0   enter main
    10  enter thrower
    20  enter throw_thunk
    21  tail  throw_thunk cxx_throw
    30  handler main
    40  exit  main)");
  // The handler event at 30 ends thrower and cxx_throw, the two frames counted as left.
  // throw_thunk is not one of them: its jump at 21 had already ended it. main only resumes at 30
  // and runs its full 40.
  const Stats thrower = b.at("main/thrower");
  EXPECT_EQ(thrower.left_by_exception, 1u);
  EXPECT_EQ(thrower.inclusive_ns, 20u);
  EXPECT_EQ(b.at("main/thrower/cxx_throw [tail jump from throw_thunk]").left_by_exception, 1u);
  EXPECT_EQ(b.at("main").inclusive_ns, 40u);
  EXPECT_EQ(b.at("main").left_by_exception, 0u);
  EXPECT_EQ(b.thread().left_by_exception, 2u);
  EXPECT_TRUE(b.thread().open_at_end.empty());
  EXPECT_EQ(b.thread().unmatched_events, 0u);
}

TEST(CallTree, AFinallyBlockEnteredTwiceByUnwindingIsOneBlock) {
  // The block runs in f's activation, however often unwinding enters it.
  const auto b = build(R"(
    0  enter f
    10 handler f
    11 handler f
    20 exit f)");
  EXPECT_EQ(b.at("f").calls, 1u);
  EXPECT_EQ(b.at("f").inclusive_ns, 20u);
  EXPECT_EQ(b.thread().nodes.size(), 2u);  // the root and f: no frame for the block
  EXPECT_EQ(b.thread().unmatched_events, 0u);
}

// Control that leaves frames without their exit probes, as real programs do.
struct NonLocalCase {
  const char* what;
  std::string events;
  struct Node {
    const char* path;
    uint64_t calls, left_by_exception, left_by_longjmp;
  };
  std::vector<Node> nodes;
  std::vector<const char*> absent;  // paths that must not exist
  std::vector<std::string> open_at_end;
  uint64_t unmatched = 0;
};

// The __cxa_throw and _Unwind_Resume brackets get no end event, because those calls do not return.
// The handler event that follows has to close them, and if one stayed open, the next risky would
// nest inside it.
std::string throws_in_a_loop(int throws) {
  // loop calls risky(i), which calls check and throws; every other risky
  // has a cleanup pad that resumes the unwinding.
  std::string text = "0 enter loop\n";
  uint64_t t = 1;
  for (int i = 0; i < throws; ++i) {
    const auto at = [&] { return std::to_string(t++) + ' '; };
    text += at() + "enter risky\n" + at() + "enter check\n" + at() + "exit check\n";
    text += at() + "call risky __cxa_allocate_exception\n" + at() + "end risky\n";
    text += at() + "call risky __cxa_throw\n";
    // Odd rounds only, so 1000 throws give 500 destroy calls and 500 resumed unwindings, the
    // numbers the first case of the table expects.
    if (i % 2) {
      text += at() + "handler risky\n" + at() + "enter destroy\n" + at() + "exit destroy\n";
      text += at() + "call risky _Unwind_Resume\n";
    }
    text += at() + "handler loop\n" + at() + "call loop __cxa_begin_catch\n" + at() + "end loop\n";
    text += at() + "call loop __cxa_end_catch\n" + at() + "end loop\n";
  }
  return text + std::to_string(t) + " exit loop\n";
}

// f -> g -> f' throws; which f catches only the runtime's count can say.
const char* const kRecursionCaughtOutside = R"(
    0  enter f
    1  enter g
    2  enter f
    3  call f __cxa_throw
    4  handler f LIVE
    5  exit f)";

// Puts the runtime's count, or nothing, where the first LIVE stands: "handler f LIVE" becomes
// "handler f live=1". The text must contain the word, since replace() throws when find() comes
// back without a position.
std::string with_live(std::string text, const std::string& live) {
  text.replace(text.find("LIVE"), 4, live);
  return text;
}

// In the recursion cases the stack at the handler is f, g, f, __cxa_throw. With live=1 all but the
// outer f end there, and the exit at 5 closes that one. With live=2 only the throw ends, and the
// exits at 5, 6 and 7 close the rest. Without a count the exit at 5 closes the inner f, and f and
// g stay open. In the longjmp case _setjmp's bracket closed at 2, so the second end at 7 can only
// mean the jump back, which ends a, b, c and longjmp.
TEST(CallTree, NonLocalExitsCloseWhatTheyLeftWhereControlResumes) {
  const NonLocalCase cases[] = {
      {"a try/catch in a loop: 1000 throws leave risky flat with its calls",
       throws_in_a_loop(1000),
       {{"loop", 1, 0, 0},
        {"loop/risky", 1000, 1000, 0},
        {"loop/risky/check", 1000, 0, 0},
        {"loop/risky/__cxa_throw", 1000, 1000, 0},
        {"loop/risky/destroy", 500, 0, 0},
        {"loop/risky/_Unwind_Resume", 500, 500, 0},
        {"loop/__cxa_begin_catch", 1000, 0, 0}},
       {"loop/risky/risky", "loop/risky/__cxa_throw/loop"},
       {}},
      {"recursion, the runtime counted one live f: the outer f catches",
       with_live(kRecursionCaughtOutside, "live=1"),
       {{"f", 1, 0, 0}, {"f/g", 1, 1, 0}, {"f/g/f", 1, 1, 0}, {"f/g/f/__cxa_throw", 1, 1, 0}},
       {},
       {}},
      {"recursion, two live: the inner f' catches and returns",
       with_live(kRecursionCaughtOutside, "live=2") + "\n6 exit g\n7 exit f",
       {{"f", 1, 0, 0}, {"f/g", 1, 0, 0}, {"f/g/f", 1, 0, 0}, {"f/g/f/__cxa_throw", 1, 1, 0}},
       {},
       {}},
      {"recursion, not counted: the innermost f is taken, and the outer frames stay open",
       with_live(kRecursionCaughtOutside, ""),
       {{"f/g/f", 1, 0, 0}},
       {},
       {"f", "g"}},
      {"longjmp over three frames back to setjmp's second return",
       R"(0 enter main
          1 call main _setjmp
          2 end main
          3 enter a
          4 enter b
          5 enter c
          6 call c longjmp
          7 end main
          8 exit main)",
       {{"main", 1, 0, 0},
        {"main/_setjmp", 1, 0, 0},
        {"main/a", 1, 0, 1},
        {"main/a/b/c", 1, 0, 1},
        {"main/a/b/c/longjmp", 1, 0, 1}},
       {},
       {}},
      {"an exception from a callback, caught inside the library that called it",
       R"(0 enter work
          1 call work read
          2 enter underflow
          3 call underflow __cxa_throw
          4 end work
          5 exit work)",
       {{"work", 1, 0, 0}, {"work/read", 1, 0, 0}, {"work/read/underflow", 1, 1, 0},
        {"work/read/underflow/__cxa_throw", 1, 1, 0}},
       {},
       {}},
      {"a signal handler between a tail jump and its entry leaves the jump pending",
       R"(0 enter caller
          1 enter thunk
          2 tail thunk target
          3 enter on_alarm async
          4 enter helper
          5 exit helper
          6 exit on_alarm
          7 enter target
          8 exit target
          9 back caller
          10 exit caller)",
       {{"caller/target [tail jump from thunk]", 1, 0, 0}, {"caller/on_alarm/helper", 1, 0, 0}},
       {"caller/on_alarm/target [tail jump from thunk]"},
       {}},
      {"a handler recorded inside another probe is an asynchronous entry too",
       R"(0 enter main
          1 call main write
          2 enter on_alarm nested
          3 exit on_alarm nested
          4 end main
          5 exit main)",
       {{"main/write/on_alarm", 1, 0, 0}, {"main/write", 1, 0, 0}},
       {},
       {}},
      {"an exit of an outer frame while an activation is innermost fits no stack",
       R"(0 enter main
          1 enter f
          2 exit main)",
       {{"main/f", 1, 1, 0}},
       {},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto b = build(c.events);
    for (const auto& n : c.nodes) {
      SCOPED_TRACE(n.path);
      const Stats s = b.at(n.path);
      EXPECT_EQ(s.calls, n.calls);
      EXPECT_EQ(s.left_by_exception, n.left_by_exception);
      EXPECT_EQ(s.left_by_longjmp, n.left_by_longjmp);
    }
    for (const char* path : c.absent) EXPECT_EQ(b.node(path), nullptr) << path;
    std::vector<std::string> open;
    Names names(b.script.symbols());
    for (const auto& key : b.thread().open_at_end) open.push_back(names.label(key));
    // Compared as a list, so the order counts too: the outermost frame comes first, as in {"f",
    // "g"}.
    EXPECT_EQ(open, c.open_at_end);
    EXPECT_EQ(b.thread().unmatched_events, c.unmatched);
  }
}

// What is still open ends at the last event, at 35: main gets 35 - 0, atexit_routine 35 - 20 = 15,
// and fclose, which begins with that event, gets 0 but still has its node.
TEST(CallTree, ACutShortTraceClosesWhatIsOpenAtTheLastEventAndSaysWhat) {
  Built b = build(R"(
    0   enter main
    10  call  main exit
    20  enter atexit_routine
    35  call  atexit_routine fclose)");
  const auto& open = b.thread().open_at_end;
  ASSERT_EQ(open.size(), 4u);
  Names names(b.script.symbols());
  EXPECT_EQ(names.label(open[0]), "main");
  EXPECT_EQ(names.label(open[3]), "fclose");
  const Stats main = b.at("main");
  EXPECT_EQ(main.inclusive_ns, 35u);
  EXPECT_EQ(main.open_at_end, 1u);
  EXPECT_EQ(b.at("main/exit/atexit_routine").inclusive_ns, 15u);
  EXPECT_EQ(b.at("main/exit/atexit_routine/fclose").inclusive_ns, 0u);
}

// g was never entered and f has no call bracket to end. Neither event may close f, which runs on
// to its own exit at 10.
TEST(CallTree, EventsThatFitNoOpenFrameAreCountedAndIgnored) {
  const auto b = build(R"(
    0  enter f
    5  exit  g
    6  end   f
    10 exit  f)");
  EXPECT_EQ(b.thread().unmatched_events, 2u);
  EXPECT_EQ(b.at("f").inclusive_ns, 10u);
}

// The thread that called fork, in the child's trace: the frames it entered
// before open at its first event, outermost below, as each is found, so
// that their returns close frames and their time counts from the start.
TEST(CallTree, AThreadThatBeginsInsideFunctionsOpensThemAtItsFirstEvent) {
  const std::string script = R"(
    100 end   spawn
    110 enter work
    150 exit  work
    160 exit  spawn
    170 call  serve fork
    180 end   serve
    200 exit  serve
    220 exit  main)";
  Built b;
  const auto events = b.script.parse(script);
  ProfileBuilder builder({}, &b.script.symbols());
  builder.add(ThreadInfo{7, true, "", true}, events);
  b.profile = builder.finish();
  EXPECT_EQ(b.thread().unmatched_events, 0u);
  EXPECT_TRUE(b.thread().open_at_end.empty());
  const Stats spawn = b.at("spawn");
  EXPECT_EQ(spawn.calls, 1u);
  EXPECT_EQ(spawn.inclusive_ns, 60u);
  EXPECT_EQ(b.at("spawn/work").inclusive_ns, 40u);
  // serve was found below spawn once spawn had returned: a frame of its own
  // from the start, as are main's.
  EXPECT_EQ(b.at("serve").inclusive_ns, 100u);
  EXPECT_EQ(b.at("serve/fork").inclusive_ns, 10u);
  EXPECT_EQ(b.at("main").inclusive_ns, 120u);

  // Without the mark the same returns fit no open frame.
  const auto plain = build(script);
  EXPECT_GT(plain.thread().unmatched_events, 0u);
}

// g's times lie before f's entry and run backwards. Unsigned subtraction of 40 - 50 would wrap to
// a huge duration, so g has to come out as 0, and f still gets 120 - 100 = 20.
TEST(CallTree, AClockGoingBackwardsNeverMakesANegativeDuration) {
  const auto b = build(R"(
    100 enter f
    50  enter g
    40  exit  g
    120 exit  f)");
  EXPECT_EQ(b.at("f/g").inclusive_ns, 0u);
  EXPECT_EQ(b.at("f").inclusive_ns, 20u);
}

// Unfiltered, root has 100 inclusive and 45 exclusive, big 50 and 48, tiny 2 and small 5. The
// filter cases are differences from these figures.
const char* const kFilterTrace = R"(
    0   enter root
    10  enter big
    12  enter tiny
    14  exit  tiny
    60  exit  big
    70  enter small
    75  exit  small
    100 exit  root)";

// At 6 ns or more, tiny (2) and small (5) go: big's exclusive time rises from 48 to 50 and root's
// from 45 to 50. Depth 1 leaves root with all 100. The window from 50 to 80 cuts root to 30 and
// big to its last 10, and keeps small's 5 whole, so root's own time is 30 - 10 - 5 = 15.
TEST(CallTreeFilters, EachFilterMovesTheTimeItDropsIntoTheParent) {
  struct Case {
    const char* name;
    Filters filters;
    const char* path;
    uint64_t calls, inclusive, exclusive;
  };
  Filters min_duration;
  min_duration.min_duration_ns = 6;
  Filters depth;
  depth.max_depth = 1;
  Filters window;
  window.from_ns = 50;
  window.to_ns = 80;
  const Case cases[] = {
      {"min duration drops tiny", min_duration, "root/big", 1, 50, 50},
      {"min duration drops small", min_duration, "root", 1, 100, 50},
      {"depth folds children", depth, "root", 1, 100, 100},
      {"window clips root", window, "root", 1, 30, 15},
      {"window clips big", window, "root/big", 1, 10, 10},
      {"window keeps small", window, "root/small", 1, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildOptions options;
    options.filters = c.filters;
    const auto b = build(kFilterTrace, options);
    const Stats s = b.at(c.path);
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(s.inclusive_ns, c.inclusive);
    EXPECT_EQ(s.exclusive_ns, c.exclusive);
  }
  BuildOptions depth_options;
  depth_options.filters = depth;
  EXPECT_EQ(build(kFilterTrace, depth_options).node("root/big"), nullptr);
  BuildOptions window_options;
  window_options.filters = window;
  const auto windowed = build(kFilterTrace, window_options);
  const TreeNode* tiny = windowed.node("root/big/tiny");
  // tiny ran from 12 to 14, before the window opens. The test accepts a missing node as well as
  // one without calls.
  EXPECT_TRUE(tiny == nullptr || tiny->stats.calls == 0);
}

TEST(CallTreeFilters, OverheadCompensationSubtractsPerEventAndStopsAtZero) {
  BuildOptions options;
  options.event_cost_ns.fill(3);
  const auto b = build(R"(
    0   enter root
    10  enter a
    11  exit  a
    20  enter b
    30  exit  b
    100 exit  root)",
                       options);
  EXPECT_EQ(b.at("root/a").inclusive_ns, 0u);  // 1 ns, one event inside
  EXPECT_EQ(b.at("root/b").inclusive_ns, 7u);
  EXPECT_EQ(b.at("root").inclusive_ns, 100u - 5 * 3);
  EXPECT_EQ(b.at("root").exclusive_ns, 85u - 7u);
  EXPECT_EQ(b.profile.event_cost_ns[0], 3.0);
  EXPECT_EQ(describe_compensation(b.profile.event_cost_ns), "3.0 ns per recorded event");
}

// Each event costs what its own kind's probe costs: the handler block's probe,
// which walks the stack, is subtracted only from the frames open across a
// handler event, never spread over every event as a mean would.
TEST(CallTreeFilters, OverheadCompensationSubtractsEachEventsOwnKindsCost) {
  BuildOptions options;
  // enter, exit, start, end, tail, backstop, catch
  options.event_cost_ns = {1, 2, 3, 4, 5, 6, 20};
  const auto b = build(R"(
    0   enter main
    10  enter a
    12  call  a write
    40  end   a
    50  exit  a
    60  enter b
    100 handler b
    120 exit  b
    200 exit  main)",
                       options);
  EXPECT_EQ(b.at("main/a/write").inclusive_ns, 28u - 4);
  EXPECT_EQ(b.at("main/a").inclusive_ns, 40u - (3 + 4 + 2));
  EXPECT_EQ(b.at("main/b").inclusive_ns, 60u - (20 + 2));
  EXPECT_EQ(b.at("main").inclusive_ns, 200u - (1 + 3 + 4 + 2 + 1 + 20 + 2 + 2));
  EXPECT_EQ(describe_compensation(b.profile.event_cost_ns),
            "enter 1.0 ns, exit 2.0 ns, start 3.0 ns, end 4.0 ns, tail 5.0 ns, backstop 6.0 ns, catch 20.0 ns");
}

TEST(CallTreeThreads, ThreadsAreNamedAfterTheirFirstRoutineAndFilteredByName) {
  EventScript script;
  const auto main_events = script.parse("0 enter initializer\n5 exit initializer\n6 enter main_fn\n9 exit main_fn");
  const auto worker = script.parse("1 enter Thread_no_2\n8 exit Thread_no_2");
  const auto twin = script.parse("2 enter Thread_no_2\n3 exit Thread_no_2");
  // The symbol now carries its parameter list, while the thread names expected below do not.
  script.rename("Thread_no_2", "Thread_no_2(void*)");
  {
    ProfileBuilder builder({}, &script.symbols());
    builder.add({1, true}, main_events);
    builder.add({2, false}, worker);
    builder.add({3, false}, twin);
    const Profile p = builder.finish();
    ASSERT_EQ(p.threads.size(), 3u);
    EXPECT_EQ(p.threads[0].name, "main");
    EXPECT_EQ(p.threads[1].name, "Thread_no_2");
    EXPECT_EQ(p.threads[2].name, "Thread_no_2 #2");
    EXPECT_EQ(p.total_events, 8u);
  }
  // The number added to a repeated name and the thread's id both choose the twin alone. "#2" has
  // to mean the same thread even though the first Thread_no_2 is filtered out.
  for (const std::string wanted : {"Thread_no_2 #2", "3"}) {
    BuildOptions options;
    options.filters.threads = {wanted};
    ProfileBuilder builder(options, &script.symbols());
    builder.add({1, true}, main_events);
    builder.add({2, false}, worker);
    builder.add({3, false}, twin);
    const Profile p = builder.finish();
    ASSERT_EQ(p.threads.size(), 1u) << wanted;
    EXPECT_EQ(p.threads[0].info.id, 3u);
  }
}

// On one shared stack, a's exit at 10 would arrive with b innermost. Kept apart, a lasts 10 - 0
// and b 21 - 1 = 20.
TEST(CallTreeThreads, InterleavedBatchesOfThreadsKeepEachThreadsOwnStack) {
  EventScript script;
  ProfileBuilder builder({}, &script.symbols());
  builder.add({1, false}, script.parse("0 enter a"));
  builder.add({2, false}, script.parse("1 enter b"));
  builder.add({1, false}, script.parse("10 exit a"));
  builder.add({2, false}, script.parse("21 exit b"));
  const Profile p = builder.finish();
  ASSERT_EQ(p.threads.size(), 2u);
  EXPECT_EQ(p.threads[0].nodes.at(1).stats.inclusive_ns, 10u);
  EXPECT_EQ(p.threads[1].nodes.at(1).stats.inclusive_ns, 20u);
}

// Random event streams, valid and not: the builder must neither crash nor
// lose time: without filters, the roots' inclusive time equals the sum of
// every node's exclusive time, and no frame outlasts the thread.
TEST(CallTreeRobustness, RandomStreamsKeepTheTimeBalance) {
  std::mt19937_64 random(12345);
  for (int round = 0; round < 300; ++round) {
    std::vector<Event> events;
    uint64_t t = 0;
    const size_t count = random() % 400;
    for (size_t i = 0; i < count; ++i) {
      t += random() % 50;
      events.push_back(Event{static_cast<ombrel::probes::Kind>(random() % 8), 0x1000 + random() % 6 * 0x10,
                             0x1000 + random() % 8 * 0x10, random() % 20 == 0 ? random() : t});
    }
    BuildOptions options;
    options.stack_limit = 64;
    ProfileBuilder builder(options, nullptr);
    builder.add({1, false}, events);
    const Profile p = builder.finish();
    for (const auto& thread : p.threads) {
      uint64_t roots = 0, exclusive = 0;
      for (size_t i = 1; i < thread.nodes.size(); ++i) {
        const auto& n = thread.nodes[i];
        if (n.parent == 0) roots += n.stats.inclusive_ns;
        exclusive += n.stats.exclusive_ns;
        ASSERT_LE(n.stats.max_ns, thread.traced_ns()) << "round " << round;
      }
      ASSERT_EQ(roots, exclusive) << "round " << round;
    }
  }
}

}  // namespace
