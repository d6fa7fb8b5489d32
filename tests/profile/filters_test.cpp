// Filters by function on synthetic event streams: the rebuilt tree, the
// per-function figures recomputed from it, and the frames a streaming export
// keeps, which must agree with the tree.
#include "filters.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "event_script.h"
#include "output.h"

namespace {

using namespace ombrel::profile;
using profile_testing::EventScript;

// "a/b calls inclusive exclusive" per node, in table order.
std::string tree(const ThreadProfile& thread, const Names& names) {
  std::ostringstream out;
  std::vector<std::string> paths(thread.nodes.size());
  // Node 0 is the thread and has no label. A parent must stand before its children in the table,
  // or its path would still be empty when a child needs it; outermost frames have parent 0 and
  // depth 1.
  for (size_t n = 1; n < thread.nodes.size(); ++n) {
    const TreeNode& node = thread.nodes[n];
    paths[n] = (node.parent ? paths[node.parent] + "/" : "") + names.label(node.key);
    EXPECT_EQ(node.depth, node.parent ? thread.nodes[node.parent].depth + 1 : 1u) << paths[n];
    out << paths[n] << ' ' << node.stats.calls << ' ' << node.stats.inclusive_ns << ' ' << node.stats.exclusive_ns
        << '\n';
  }
  return out.str();
}

std::string functions(const ThreadProfile& thread, const Names& names) {
  // Rows are sorted by label so that the expected text does not depend on the order of the
  // profile's table. After the name come calls, inclusive, exclusive, shortest and longest time.
  std::map<std::string, std::string> sorted;
  for (const auto& f : thread.functions) {
    std::ostringstream row;
    row << f.stats.calls << ' ' << f.stats.inclusive_ns << ' ' << f.stats.exclusive_ns << ' ' << f.stats.minimum_ns()
        << ' ' << f.stats.max_ns;
    sorted[names.function_label(f.kind, f.address)] = row.str();
  }
  std::string out;
  for (const auto& [name, row] : sorted) out += name + ' ' + row + '\n';
  return out;
}

// Counts the slices that pass the filter, per label. The names pointer must be set before the
// first slice arrives, since it is used unchecked.
struct Collect : SliceObserver {
  std::map<std::string, uint64_t> calls;
  const Names* names = nullptr;
  void slice(const Slice& s) override { ++calls[names->label(s.key)]; }
};

// main calls a twice (a calls leaf, then b which calls leaf) and write once;
// a recursion f -> g -> f; and a call out to write from leaf.
const char* const kScript = R"(
  0    enter main
  10   enter a
  12   enter leaf
  20   exit  leaf
  25   enter b
  26   enter leaf
  36   exit  leaf
  40   exit  b
  50   exit  a
  60   enter leaf
  62   call  leaf write
  66   end   leaf
  70   exit  leaf
  80   enter f
  81   enter g
  83   enter f
  88   exit  f
  90   exit  g
  95   exit  f
  100  exit  main)";

TEST(FunctionFilters, TreesRebuiltAndFiguresRecomputed) {
  struct Case {
    const char* name;
    FunctionFilters filters;
    // An empty functions text means that the per-function rows are not compared for that case.
    std::string tree, functions;
  };
  // In each case the first list selects new roots and the second hides functions. Rooting at leaf
  // joins calls of 8, 10 and 10 ns into 28 inclusive, and less the 4 ns of write, 24 exclusive.
  // For the recursive f, inclusive stays at the outer call's 15, while exclusive adds 6 and 5 to
  // 11. Hiding b gives its own 5 ns to a, which goes from 17 to 22, and merges the two leaf calls
  // into one node of 18.
  const Case cases[] = {
      {"no filter", {}, "main 1 100 35\nmain/a 1 40 17\nmain/a/leaf 1 8 8\nmain/a/b 1 15 5\nmain/a/b/leaf 1 10 10\n"
                        "main/leaf 1 10 6\nmain/leaf/write 1 4 4\nmain/f 1 15 6\nmain/f/g 1 9 4\nmain/f/g/f 1 5 5\n",
       ""},
      {"one function under two callers becomes one root",
       {{"^leaf$"}, {}},
       "leaf 3 28 24\nleaf/write 1 4 4\n",
       "leaf 3 28 24 8 10\nwrite 1 4 4 4 4\n"},
      {"a function with its callees",
       {{"^b$"}, {}},
       "b 1 15 5\nb/leaf 1 10 10\n",
       "b 1 15 5 15 15\nleaf 1 10 10 10 10\n"},
      {"recursion: only the outermost match is a root; inclusive counts it once",
       {{"^f$"}, {}},
       "f 1 15 6\nf/g 1 9 4\nf/g/f 1 5 5\n",
       "f 2 15 11 5 15\ng 1 9 4 9 9\n"},
      {"a call out's destination is a frame like any",
       {{"write"}, {}},
       "write 1 4 4\n",
       "write 1 4 4 4 4\n"},
      {"hidden: own time to the caller, callees merged into the caller's",
       {{}, {"^b$"}},
       "main 1 100 35\nmain/a 1 40 22\nmain/a/leaf 2 18 18\nmain/leaf 1 10 6\nmain/leaf/write 1 4 4\nmain/f 1 15 6\n"
       "main/f/g 1 9 4\nmain/f/g/f 1 5 5\n",
       ""},
      {"hidden recursion leaves its callees to the outer caller",
       {{}, {"^f$"}},
       "main 1 100 41\nmain/a 1 40 17\nmain/a/leaf 1 8 8\nmain/a/b 1 15 5\nmain/a/b/leaf 1 10 10\n"
       "main/leaf 1 10 6\nmain/leaf/write 1 4 4\nmain/g 1 9 9\n",
       ""},
      {"a hidden outermost frame: its callees become roots, its own time has no caller",
       {{}, {"^main$"}},
       "a 1 40 17\na/leaf 1 8 8\na/b 1 15 5\na/b/leaf 1 10 10\nleaf 1 10 6\nleaf/write 1 4 4\nf 1 15 6\nf/g 1 9 4\n"
       "f/g/f 1 5 5\n",
       ""},
      {"hidden first, then re-rooted",
       {{"^a$"}, {"^b$|write"}},
       "a 1 40 22\na/leaf 2 18 18\n",
       "a 1 40 22 40 40\nleaf 2 18 18 8 10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventScript script;
    const auto events = script.parse(kScript);
    Names names(script.symbols());
    Collect kept;
    kept.names = &names;
    // The same filters are applied in two ways: here to the slices as they stream out of the
    // builder, and below to the finished tree. The test requires both to keep the same calls.
    FilteringSliceObserver filter(c.filters, names, kept);
    ProfileBuilder builder({}, &script.symbols(), &filter);
    builder.add(ThreadInfo{7, false}, events);
    const Profile result = apply_function_filters(builder.finish(), c.filters, names);
    ASSERT_EQ(result.threads.size(), 1u);
    const ThreadProfile& thread = result.threads[0];
    EXPECT_EQ(tree(thread, names), c.tree);
    if (!c.functions.empty()) {
      EXPECT_EQ(functions(thread, names), c.functions);
    }
    // The frames a streaming export keeps are the filtered tree's calls.
    std::map<std::string, uint64_t> calls;
    // One label can stand at several places in the tree, so the calls of its nodes are added
    // before the comparison.
    for (size_t n = 1; n < thread.nodes.size(); ++n) calls[names.label(thread.nodes[n].key)] += thread.nodes[n].stats.calls;
    EXPECT_EQ(kept.calls, calls);
    // Per function, what the tree holds.
    for (const auto& f : thread.functions) {
      // Exclusive time can simply be added over a function's nodes. Inclusive time cannot, because
      // a recursive call lies inside the outer one.
      uint64_t exclusive = 0;
      for (size_t n = 1; n < thread.nodes.size(); ++n) {
        const auto& key = thread.nodes[n].key;
        if (key.kind == f.kind && key.address == f.address) exclusive += thread.nodes[n].stats.exclusive_ns;
      }
      EXPECT_EQ(f.stats.exclusive_ns, exclusive) << names.name(f.address);
    }
  }
}

// Every figure of a function survives the rebuild, the rare endings too.
TEST(FunctionFilters, FramesLeftByLongjmpOrExceptionStayCountedPerFunction) {
  EventScript script;
  // The longjmp in c at 6 is followed by an event in main, so a, b and c are all left without an
  // exit. In the second round b throws at 10 and the next event is the exit of a, so only b is
  // left by the exception.
  const auto events = script.parse(R"(
    0 enter main
    1 call main _setjmp
    2 end main
    3 enter a
    4 enter b
    5 enter c
    6 call c longjmp
    7 end main
    8 enter a
    9 enter b
    10 call b __cxa_throw
    11 exit a
    12 exit main)");
  Names names(script.symbols());
  // Rooting at a drops main and its call to _setjmp from the tree, yet the counts for a, b and c
  // have to stay.
  const FunctionFilters filters{{"^a$"}, {}};
  ProfileBuilder builder({}, &script.symbols());
  builder.add(ThreadInfo{7, false}, events);
  const Profile result = apply_function_filters(builder.finish(), filters, names);
  ASSERT_EQ(result.threads.size(), 1u);
  std::map<std::string, std::pair<uint64_t, uint64_t>> left;  // longjmp, exception
  for (const auto& f : result.threads[0].functions) {
    left[names.function_label(f.kind, f.address)] = {f.stats.left_by_longjmp, f.stats.left_by_exception};
  }
  EXPECT_EQ(left["a"], std::make_pair(uint64_t{1}, uint64_t{0}));
  EXPECT_EQ(left["b"].first, 1u);
  EXPECT_EQ(left["b"].second, 1u);
  EXPECT_EQ(left["c"].first, 1u);
}

TEST(FunctionFilters, ThreadsWithoutAMatchAreLeftOutAndNoMatchAtAllIsAnError) {
  EventScript script;
  const auto first = script.parse("0 enter main\n5 enter work\n9 exit work\n10 exit main");
  const auto second = script.parse("0 enter other\n10 exit other");
  Names names(script.symbols());
  // Builds a new profile for each filter call, so that no check depends on what an earlier one did
  // to its input.
  auto build = [&] {
    ProfileBuilder builder({}, &script.symbols());
    builder.add(ThreadInfo{1, true}, first);
    builder.add(ThreadInfo{2, false}, second);
    return builder.finish();
  };
  const Profile kept = apply_function_filters(build(), {{"work"}, {}}, names);
  ASSERT_EQ(kept.threads.size(), 1u);
  // The thread keeps the name main although its tree now starts at work.
  EXPECT_EQ(kept.threads[0].name, "main");
  // Hiding work leaves main in one thread and other in the second, so neither becomes empty.
  EXPECT_EQ(apply_function_filters(build(), {{}, {"work"}}, names).threads.size(), 2u);
  try {
    // Several patterns are joined with a bar in the message, so the user sees the whole selection
    // that matched nothing.
    apply_function_filters(build(), {{"nothing", "nor this"}, {}}, names);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "--function 'nothing|nor this': matches no frame of the trace");
  }
  // A malformed pattern must surface as the program's own Error type.
  EXPECT_THROW(compile_pattern("--hide", "(unclosed"), Error);
}

}  // namespace
