// The callers view on small built profiles: the paths that reach a function
// and its figures on each, what it called, recursion counted once, several
// threads; and through the tool, the report's --callers and its errors.
#include "callers.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "event_script.h"
#include "output.h"
#include "program_trace.h"
#include "report.h"
#include "subprocess.h"

namespace {

using namespace ombrel::profile;
using profile_testing::EventScript;
using testing_support::run;
using testing_support::TemporaryFolder;

// "label calls inclusive exclusive", indented by depth, heaviest first.
std::string outline(const std::vector<CallersNode>& nodes, const Names& names) {
  const auto children = children_by_time(nodes);
  std::ostringstream out;
  // A std::function, since a lambda held in `auto` could not name itself to recurse. It captures
  // by reference, so `out` collects the tree in depth-first order.
  std::function<void(uint32_t)> walk = [&](uint32_t n) {
    const CallersNode& node = nodes[n];
    // Node 0 is the root and has no parent to compare with. Other nodes must sit one level below
    // the node their `parent` index names, because the indentation is taken from `depth`.
    EXPECT_EQ(node.depth, n == 0 ? 0u : nodes[node.parent].depth + 1);
    out << std::string(2 * node.depth, ' ') << callers_label(node, names) << ' ' << node.stats.calls << ' '
        << node.stats.inclusive_ns << ' ' << node.stats.exclusive_ns << '\n';
    for (uint32_t c : children[n]) walk(c);
  };
  walk(0);
  return out.str();
}

// What the label of a node ends with when an inner activation meets the outer one: the path stops
// there instead of repeating the outer activation's callers.
const std::string kRecursion = "  [recursion: its callers are on the other paths]";

struct Thread {
  uint64_t id;
  bool is_main;
  const char* events;
};

// `function` is a bare name that the loop turns into an anchored pattern. `called_from` and
// `callees` are whole outlines, so an extra, missing or misplaced node fails the case.
struct Case {
  const char* name;
  std::vector<Thread> threads;
  const char* function;
  std::string called_from, callees;
  // `paths` counts the ends of the callers tree: direct recursion has 2, one at main and one at
  // the recursion line. `threads_ran` counts the threads the function ran in, 1 in the last case
  // although two are recorded.
  size_t paths, threads_ran;
};

// The first case by hand: leaf runs 12 to 20 under a, 26 to 36 under b, and 60 to 70 under main,
// so 8 + 10 + 10 = 28 ns inclusive. The call to write from 62 to 66 takes 4 ns of the last one,
// leaving 24 ns exclusive.
TEST(Callers, PathsFiguresAndCallees) {
  // In the first recursion case f runs 80 to 95 with an inner f from 83 to 88. The root shows 15
  // ns, not 20, since the inner 5 ns lie inside the outer 15; exclusive time is 6 + 5 = 11. With
  // direct recursion the two inner activations, 20 to 50 and 30 to 40, share one line: 2 calls, 30
  // ns inclusive and 20 + 10 = 30 ns exclusive.
  const Case cases[] = {
      {"a function reached by several paths, each with its own figures",
       {{7, false, R"(
          0  enter main
          10 enter a
          12 enter leaf
          20 exit  leaf
          25 enter b
          26 enter leaf
          36 exit  leaf
          40 exit  b
          50 exit  a
          60 enter leaf
          62 call  leaf write
          66 end   leaf
          70 exit  leaf
          100 exit main)"}},
       "leaf",
       "leaf 3 28 24\n  b 1 10 10\n    a 1 10 10\n      main 1 10 10\n  main 1 10 6\n  a 1 8 8\n    main 1 8 8\n",
       "leaf 3 28 24\n  write 1 4 4\n", 3, 1},
      {"a call out's destination has callers like a function",
       {{7, false, "0 enter main\n10 enter leaf\n12 call leaf write\n16 end leaf\n20 exit leaf\n30 exit main"}},
       "write", "write 1 4 4\n  leaf 1 4 4\n    main 1 4 4\n", "write 1 4 4\n", 1, 1},
      {"recursion through another function: the inner path stops at the outer activation",
       {{7, false, R"(
          0  enter main
          80 enter f
          81 enter g
          83 enter f
          88 exit  f
          90 exit  g
          95 exit  f
          100 exit main)"}},
       "f", "f 2 15 11\n  main 1 15 6\n  g 1 5 5\n    f" + kRecursion + " 1 5 5\n",
       "f 1 15 6\n  g 1 9 4\n    f 1 5 5\n", 2, 1},
      {"direct recursion: an activation inside another counted on the same line adds no inclusive time",
       {{7, false, R"(
          0  enter main
          10 enter r
          20 enter r
          30 enter r
          40 exit  r
          50 exit  r
          60 exit  r
          70 exit  main)"}},
       "r", "r 3 50 50\n  main 1 50 20\n  r" + kRecursion + " 2 30 30\n",
       "r 1 50 20\n  r 1 30 20\n    r 1 10 10\n", 2, 1},
      {"several threads: paths merged from the function out, each ending in its thread",
       {{1, true, "0 enter main\n5 enter work\n6 enter leaf\n9 exit leaf\n10 exit work\n20 exit main"},
        {2, false, R"(
          0  enter worker
          2  enter leaf
          6  exit  leaf
          7  enter work
          8  enter leaf
          13 exit  leaf
          14 exit  work
          20 exit  worker)"}},
       "leaf",
       "leaf 3 12 12\n  work 2 8 8\n    worker 1 5 5\n      [thread worker] 1 5 5\n    main 1 3 3\n"
       "      [thread main] 1 3 3\n  worker 1 4 4\n    [thread worker] 1 4 4\n",
       "leaf 3 12 12\n", 3, 2},
      {"a function of one thread among several",
       {{1, true, "0 enter main\n5 enter leaf\n9 exit leaf\n20 exit main"},
        {2, false, "0 enter worker\n20 exit worker"}},
       "leaf", "leaf 1 4 4\n  main 1 4 4\n    [thread main] 1 4 4\n", "leaf 1 4 4\n", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One script parses all threads of a case, so a name used in two threads resolves through the
    // same symbols and its figures can merge across them.
    EventScript script;
    std::vector<std::vector<Event>> events;
    for (const auto& t : c.threads) events.push_back(script.parse(t.events));
    ProfileBuilder builder({}, &script.symbols());
    // `events[i]` belongs to `c.threads[i]`; both lists are filled in the same order. All threads
    // must be added before finish() gives the profile.
    for (size_t i = 0; i < c.threads.size(); ++i) builder.add(ThreadInfo{c.threads[i].id, c.threads[i].is_main}, events[i]);
    const Profile profile = builder.finish();
    Names names(script.symbols());
    // The anchors keep the choice to one function, as patterns also match part of a name: the next
    // test finds both leaf and leaf2 with "^lea".
    const auto views = find_callers(profile, {std::string("^") + c.function + "$"}, names);
    ASSERT_EQ(views.size(), 1u);
    const Callers& view = views[0];
    EXPECT_EQ(outline(view.called_from, names), c.called_from);
    EXPECT_EQ(outline(view.callees, names), c.callees);
    EXPECT_EQ(view.paths, c.paths);
    EXPECT_EQ(view.threads, c.threads_ran);
    // The heading's totals are the function table's, summed over threads.
    Stats total;
    // Address and kind must both agree for a row to count. A function absent from a thread adds
    // nothing there.
    for (const auto& thread : profile.threads) {
      for (const auto& f : thread.functions) {
        if (f.address == view.address && f.kind == view.kind) total.merge(f.stats);
      }
    }
    EXPECT_EQ(view.stats.calls, total.calls);
    EXPECT_EQ(view.stats.inclusive_ns, total.inclusive_ns);
    // The root carries the total with recursion counted once, so it can be less than the sum of
    // the lines below it: 15 against 15 + 5 for f.
    EXPECT_EQ(view.called_from[0].stats.inclusive_ns, total.inclusive_ns);
  }
}

TEST(Callers, APatternSelectsEveryMatchingFunctionHeaviestFirstAndNoMatchIsAUsageError) {
  EventScript script;
  const auto events = script.parse(R"(
    0  enter main
    10 enter leaf
    14 exit  leaf
    20 enter leaf2
    40 exit  leaf2
    50 exit  main)");
  ProfileBuilder builder({}, &script.symbols());
  builder.add(ThreadInfo{7, true}, events);
  const Profile profile = builder.finish();
  Names names(script.symbols());
  const auto both = find_callers(profile, {"^lea"}, names);
  ASSERT_EQ(both.size(), 2u);
  // leaf2 ran later but for 20 ns against leaf's 4, so the order comes from time and not from the
  // first call.
  EXPECT_EQ(names.name(both[0].address), "leaf2");
  EXPECT_EQ(names.name(both[1].address), "leaf");
  // One matching pattern is enough; "^nothing" beside it raises no error.
  EXPECT_EQ(find_callers(profile, {"^nothing", "^main$"}, names).size(), 1u);
  // Caught by hand, since the status and the text are checked as well as the type. ADD_FAILURE is
  // reached when nothing is thrown.
  try {
    find_callers(profile, {"^nothing", "^none"}, names);
    ADD_FAILURE() << "no error for a pattern that matches nothing";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, ombrel::kUsage);
    // rfind(text, 0) == 0 tests for a prefix. Several patterns are quoted as one, joined with '|'.
    EXPECT_EQ(std::string(error.what()).rfind("--callers '^nothing|^none': matches no function of the trace", 0), 0u)
        << error.what();
  }
}

// Every path is printed whatever the tree options; what it called is cut
// like the call tree, the cutoff a share of the function's own time.
TEST(ReportCallers, PathsAreNeverCutAndCalleesAreCutLikeTheTree) {
  EventScript script;
  const auto events = script.parse(R"(
    0   enter main
    10  enter a
    11  enter b
    12  enter f
    13  enter g
    14  enter h
    20  exit  h
    60  exit  g
    61  enter tiny
    62  exit  tiny
    90  exit  f
    91  exit  b
    92  exit  a
    100 exit  main)");
  ProfileBuilder builder({}, &script.symbols());
  builder.add(ThreadInfo{7, true}, events);
  const Profile profile = builder.finish();
  Names names(script.symbols());
  const auto views = find_callers(profile, {"^f$"}, names);
  // f lasts 78 ns (12 to 90), g 47, h 6 and tiny 1. A 5% cutoff is 3.9 ns, which drops tiny and
  // keeps h; a depth of 1 keeps g and tiny and drops h. main, three levels up the callers side,
  // stays in all three cases.
  struct Cut {
    uint32_t tree_depth;
    double cutoff;
    std::vector<std::string> shown, hidden;
  };
  const Cut cases[] = {
      {12, 0, {"      main\n", "  g\n", "    h\n", "  tiny\n"}, {"not shown"}},
      {1, 0, {"      main\n", "  g\n", "  tiny\n", "(1 paths below 0.00% of its time or deeper than 1 levels not shown)"},
       {"    h\n"}},
      {12, 5, {"      main\n", "  g\n", "    h\n", "(1 paths below 5.00% of its time"}, {"  tiny\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tree_depth) + " levels, cutoff " + std::to_string(c.cutoff));
    ReportOptions options;
    options.tree_depth = c.tree_depth;
    options.tree_cutoff_percent = c.cutoff;
    std::ostringstream out;
    // The same views are printed with each set of options, so the cuts belong to the printing and
    // leave the computed figures alone.
    write_callers(views, names, options, out);
    for (const auto& text : c.shown) EXPECT_NE(out.str().find(text), std::string::npos) << text << " in\n" << out.str();
    for (const auto& text : c.hidden) EXPECT_EQ(out.str().find(text), std::string::npos) << text << " in\n" << out.str();
  }
}

TEST(ReportCallers, ThroughTheToolOnABuiltTrace) {
  TemporaryFolder folder;
  const std::string trace = folder.file("program.trace");
  testing_support::write_file(
      trace, profile_testing::ProgramTrace{std::string(MODULES) + "/program", std::string(MODULES) + "/libhelper.so"}
                 .bytes());
  const auto found = run({.argv = {OMBREL, "report", trace, "--callers", "^(sort_step|helper_work)$"}});
  ASSERT_EQ(found.exit_status, 0) << found.describe();
  EXPECT_EQ(found.err, "");
  // Heaviest first: sort_step, then the call out to the helper library.
  const std::string expected[] = {
      "\n== callers of sort_step: 2 calls, 1.000 us inclusive, 1.000 us exclusive, 1 path in 1 thread\n",
      "           2      1.000 us      1.000 us  sort_step\n"
      "           2      1.000 us      1.000 us    Thread_no_1\n"
      "           2      1.000 us      1.000 us      [thread Thread_no_1]\n",
      "\n== callers of helper_work: 1 calls, 500 ns inclusive, 500 ns exclusive, 1 path in 1 thread\n",
      "           1        500 ns        500 ns  helper_work\n"
      "           1        500 ns        500 ns    write_block\n"
      "           1        500 ns        500 ns      Thread_no_2\n"
      "           1        500 ns        500 ns        [thread Thread_no_2]\n",
  };
  // Searching on from the end of the last match also checks the order of the sections. After a
  // miss `at` stays put, so the later texts are still looked for.
  size_t at = 0;
  for (const auto& text : expected) {
    const size_t next = found.out.find(text, at);
    EXPECT_NE(next, std::string::npos) << text << " after offset " << at << " of\n" << found.out;
    if (next != std::string::npos) at = next + text.size();
  }
  EXPECT_EQ(found.out.find("-- functions by"), std::string::npos) << "the tables are left out";

  // Within this test the name means this struct and hides the profile library's Error that an
  // earlier test catches.
  struct Error {
    std::vector<std::string> arguments;
    std::string error;
  };
  // In the third case sort_step exists, but ran in Thread_no_1: the thread filter applies before
  // the patterns are matched.
  const Error errors[] = {
      {{"--callers", "nosuch"}, "ombrel: error: --callers 'nosuch': matches no function of the trace"},
      {{"--callers", "nosuch", "--callers", "none"}, "ombrel: error: --callers 'nosuch|none': matches no function"},
      {{"--callers", "sort_step", "--thread", "Thread_no_2"}, "ombrel: error: --callers 'sort_step': matches no function"},
      {{"--callers", "(("}, "ombrel: error: --callers '((': not a valid regular expression"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.error);
    std::vector<std::string> argv = {OMBREL, "report", trace};
    argv.insert(argv.end(), e.arguments.begin(), e.arguments.end());
    const auto result = run({.argv = argv});
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(e.error, 0), 0u) << result.err;
    // One line, unless the usage line of a bad command line follows it.
    if (e.error.find("regular") == std::string::npos) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    }
  }
}

}  // namespace
