// Each export read back by the reader people use for it, with figures that
// must equal the profile's (which the report prints).
// GCC 12 with the sanitizers sees uninitialized members inside libstdc++'s
// std::regex, a false positive that -Werror would make fatal.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "exports.h"
#include "report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "event_script.h"
#include "json_value.h"
#include "png_image.h"
#include "subprocess.h"

namespace {

using namespace ombrel::profile;
using profile_testing::EventScript;
using profile_testing::Json;
using testing_support::TemporaryFolder;

// Two threads: brackets with callbacks, a tail jump through a thunk, an
// exception that leaves an activation, a frame open at the end, and names
// that each format must escape.
struct Fixture {
  // The symbol table inside this script resolves the addresses in the profile, and the tests build
  // their Names from it, so labels come out as the names written in the traces below.
  EventScript script;
  Profile profile;
  // The renames run first, which fixes the addresses of "insert" and "odd". When the traces are
  // parsed later, address() finds both names already present and leaves their display text alone.
  Fixture() {
    script.rename("insert", "std::operator<< <std::char_traits<char> >(std::ostream&, char const*)");
    script.rename("odd", "odd;name\"<&>'");
    // The call to exit at 910 has no end event and main has no exit, so both are still open when
    // the trace stops. The odd frame, 915 to 920, runs inside that open call and stands for a
    // callback.
    const auto main_events = script.parse(R"(
      0   enter main
      10  call  main CreateThread
      20  end   main
      30  call  main WaitForMultipleObjects
      900 end   main
      910 call  main exit
      915 enter odd
      920 exit  odd)");
    // Here overflow, 50 to 60, runs inside the write call that lasts from 40 to 70. The jump from
    // memset_thunk to memset at 96 ends with the back event at 99, which names the caller that
    // regains control. Neither thrower nor throw_thunk has an exit: the handler event at 140 shows
    // that DoWork_with_Files is running again.
    const auto worker = script.parse(R"(
      25  enter Thread_no_2
      30  enter DoWork_with_Files
      40  call  DoWork_with_Files write
      50  enter overflow
      60  exit  overflow
      70  end   DoWork_with_Files
      80  call  DoWork_with_Files flush
      90  end   DoWork_with_Files
      95  enter memset_thunk
      96  tail  memset_thunk memset
      99  back  DoWork_with_Files
      100 exit  DoWork_with_Files
      110 enter DoWork_with_Files
      120 enter thrower
      125 enter throw_thunk
      126 tail  throw_thunk cxx_throw
      140 handler DoWork_with_Files
      150 exit  DoWork_with_Files
      200 exit  DoWork_with_Files
      250 enter insert
      280 exit  insert
      300 exit  Thread_no_2)");
    ProfileBuilder builder({}, &script.symbols());
    // The flag is true for the main thread, whose label in the outputs is "main". The second
    // thread is labelled Thread_no_2, after its first function. Tests rely on this order of
    // adding: threads[1] is the worker.
    builder.add({1, true}, main_events);
    builder.add({2, false}, worker);
    profile = builder.finish();
  }
  // Per thread and function label: the profile's own figures.
  std::map<std::string, Stats> functions(const ThreadProfile* only) const {
    Names names(script.symbols());
    std::map<std::string, Stats> out;
    for (const auto& t : profile.threads) {
      if (only && &t != only) continue;
      // The figures are merged by label rather than by address, because the readers of the exports
      // give back nothing but text. With a null `only`, a function that ran on both threads gets
      // one summed entry.
      for (const auto& f : t.functions) out[names.function_label(f.kind, f.address)].merge(f.stats);
    }
    return out;
  }
};

TEST(FoldedExport, LinesHaveTheFoldedFormAndSumToEachFunctionsExclusiveTime) {
  Fixture fx;
  Names names(fx.script.symbols());
  StringOutput folded;
  write_folded_stacks(fx.profile, names, folded);
  const std::string& text = folded.text;
  // A line is a thread name, one or more frames after semicolons, then a space and a whole number.
  // Frame names may hold spaces, so the number is what follows the last one.
  const std::regex line_form(R"(([^;\n]+)(;[^;\n]+)+ ([0-9]+))");
  std::map<std::string, uint64_t> leaf_sums;
  std::istringstream lines(text);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
    const auto last_frame = line.rfind(';');
    std::string leaf = line.substr(last_frame + 1, line.rfind(' ') - last_frame - 1);
    // A frame reached by a tail jump carries its origin in brackets. Taking that suffix off books
    // its time under the plain function label, which is how functions() keys its figures.
    leaf = std::regex_replace(leaf, std::regex(R"( \[tail jump from [^\]]*\])"), "");
    leaf_sums[leaf] += std::stoull(m[3]);
  }
  EXPECT_GT(count, 8u);
  for (const auto& [label, stats] : fx.functions(nullptr)) {
    std::string folded_label = label;
    // A semicolon separates frames in this format, so the export has to replace those inside
    // names. The label odd;name"<&>' is therefore looked up as odd_name"<&>'.
    std::replace(folded_label.begin(), folded_label.end(), ';', '_');
    // A label with no line of its own reads as 0 here, so a function may be absent from the output
    // exactly when its exclusive time is zero.
    EXPECT_EQ(leaf_sums[folded_label], stats.exclusive_ns) << label;
  }
  // The thread name comes first and is followed by the thread's first function of the same name,
  // hence the doubled start. The 3 is the time from the tail jump at 96 to the return at 99.
  EXPECT_NE(text.find("Thread_no_2;Thread_no_2;DoWork_with_Files;memset [tail jump from memset_thunk] 3\n"),
            std::string::npos)
      << text;
}

// fib calls itself twice over, and leaf at each of its three levels.
std::map<std::string, uint64_t> shaped_folded(const StackShape& shape, Profile* shaped = nullptr) {
  EventScript script;
  // Exclusive times, from the outside in: main has 110 - 90 = 20, the first fib 90 - 60 - 5 = 25,
  // the second 60 - 30 - 5 = 25 and the third 30 - 10 = 20. The leaf calls take 10, 5 and 5, so
  // the whole comes to 110.
  const auto events = script.parse(R"(
    0   enter main
    10  enter fib
    20  enter fib
    30  enter fib
    40  enter leaf
    50  exit  leaf
    60  exit  fib
    70  enter leaf
    75  exit  leaf
    80  exit  fib
    90  enter leaf
    95  exit  leaf
    100 exit  fib
    110 exit  main)");
  ProfileBuilder builder({}, &script.symbols());
  builder.add({1, true}, events);
  // Shaping works on the finished profile, so each case starts from the same recorded tree and
  // differs in the shape alone.
  Profile profile = shaped_stacks(builder.finish(), shape);
  Names names(script.symbols());
  StringOutput folded;
  write_folded_stacks(profile, names, folded);
  std::map<std::string, uint64_t> lines;
  std::istringstream in(folded.text);
  for (std::string line; std::getline(in, line);) {
    // The key is the stack without its figure. Adding instead of assigning keeps the total right
    // even if a stack were written on two lines.
    lines[line.substr(0, line.rfind(' '))] += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  // The profile is handed over last because moving it any earlier would take it away from the
  // folded writer above.
  if (shaped != nullptr) *shaped = std::move(profile);
  return lines;
}

TEST(StackShape, RecursionAndDepthFoldIntoTheOuterFrameKeepingEveryNanosecond) {
  struct Case {
    const char* name;
    StackShape shape;
    std::map<std::string, uint64_t> lines;
  };
  // Each case must still add up to 110. Merging recursion gives fib 25 + 25 + 20 = 70 and leaf 5 +
  // 5 + 10 = 20. Depth counts frames below the thread name, so depth 3 keeps main, fib and the
  // second fib, which absorbs everything under it: 25 + 5 + 20 + 10 = 60.
  const Case cases[] = {
      {"as recorded",
       {},
       {{"main;main", 20},
        {"main;main;fib", 25},
        {"main;main;fib;leaf", 5},
        {"main;main;fib;fib", 25},
        {"main;main;fib;fib;leaf", 5},
        {"main;main;fib;fib;fib", 20},
        {"main;main;fib;fib;fib;leaf", 10}}},
      {"recursion merged", {.merge_recursion = true}, {{"main;main", 20}, {"main;main;fib", 70}, {"main;main;fib;leaf", 20}}},
      {"depth 3", {.max_depth = 3}, {{"main;main", 20}, {"main;main;fib", 25}, {"main;main;fib;leaf", 5}, {"main;main;fib;fib", 60}}},
      {"depth 2", {.max_depth = 2}, {{"main;main", 20}, {"main;main;fib", 90}}},
      {"depth 1", {.max_depth = 1}, {{"main;main", 110}}},
      {"both", {.merge_recursion = true, .max_depth = 2}, {{"main;main", 20}, {"main;main;fib", 90}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shaped_folded(c.shape), c.lines);
  }
}

// Merging must not simply add up the three fib activations: their inclusive times, 90, 60 and 30,
// cover the same span and would give 180 inside a run of 110.
TEST(StackShape, MergedRecursionCountsOutermostCallsAndEachSpanOfTimeOnce) {
  Profile shaped;
  shaped_folded({.merge_recursion = true}, &shaped);
  ASSERT_EQ(shaped.threads.size(), 1u);
  const auto& nodes = shaped.threads[0].nodes;
  ASSERT_EQ(nodes.size(), 4u);  // root, main, fib, leaf
  struct Expected {
    uint32_t depth;
    uint64_t calls, inclusive, exclusive, min, max;
  };
  // The merged fib counts as one call of 90, since the inner two calls belong to the outermost
  // one, while its exclusive time gathers all three levels. The leaf calls do not nest in each
  // other, so they stay three calls, with 5 as the shortest and 10 as the longest.
  const Expected expected[] = {{1, 1, 110, 20, 110, 110}, {2, 1, 90, 70, 90, 90}, {3, 3, 20, 20, 5, 10}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& node = nodes[i + 1];
    EXPECT_EQ(node.depth, expected[i].depth);
    // After merging, the tree is a single chain, so the parent of node i + 1 is node i, with the
    // root at index 0.
    EXPECT_EQ(node.parent, i);
    EXPECT_EQ(node.stats.calls, expected[i].calls);
    EXPECT_EQ(node.stats.inclusive_ns, expected[i].inclusive);
    EXPECT_EQ(node.stats.exclusive_ns, expected[i].exclusive);
    EXPECT_EQ(node.stats.minimum_ns(), expected[i].min);
    EXPECT_EQ(node.stats.max_ns, expected[i].max);
  }
}

// Two instances of one template and a long-named call out: short names
// where they stay apart, whole ones in the SVG's tooltips, rows cut to the
// width asked for.
TEST(ShortNamesInOutputs, ReportFoldedAndSvgShowShortNamesThatStayApartAndTooltipsTheWhole) {
  EventScript script;
  const std::string box_int = "Box<int>::fill(std::vector<int, std::allocator<int> >&)";
  const std::string box_long = "Box<long>::fill(std::vector<long, std::allocator<long> >&)";
  const std::string sorter =
      "void std::__introsort_loop<__gnu_cxx::__normal_iterator<int*, std::vector<int, std::allocator<int> > >, long>"
      "(__gnu_cxx::__normal_iterator<int*, std::vector<int, std::allocator<int> > >, long)";
  const std::string writer = "std::basic_ostream<char, std::char_traits<char> >::write(char const*, long)";
  script.rename("a", box_int);
  script.rename("b", box_long);
  script.rename("sorter", sorter);
  script.rename("out", writer);
  std::string accented = "fil_";  // two bytes a character: a cut by bytes would split one
  for (int i = 0; i < 60; ++i) accented += "\xc3\xa9";
  script.rename("u", accented);
  const auto events = script.parse(R"(
    0   enter main
    10  enter a
    20  exit  a
    30  enter b
    40  exit  b
    50  enter sorter
    60  call  sorter out
    70  end   sorter
    80  exit  sorter
    82  enter u
    86  exit  u
    90  exit  main)");
  ProfileBuilder builder({}, &script.symbols());
  builder.add({1, true}, events);
  const Profile profile = builder.finish();
  // Checks the two-byte characters used above: a 0xc3 byte needs a continuation byte after it, and
  // a continuation byte needs a 0xc3 before it. A row cut in the middle of a character would end
  // in a bare 0xc3 and fail.
  const auto whole_characters = [](const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      if (byte == 0xc3 && (i + 1 == line.size() || (static_cast<unsigned char>(line[i + 1]) & 0xc0) != 0x80)) return false;
      if ((byte & 0xc0) == 0x80 && (i == 0 || static_cast<unsigned char>(line[i - 1]) != 0xc3)) return false;
    }
    return true;
  };
  struct Case {
    const char* name;
    bool short_names;
    size_t width;
    std::vector<std::string> shown, hidden;
  };
  // The two Box functions keep their template arguments in the short form, because
  // Box<...>::fill(...) would fit both. Names without such a rival lose theirs. Width 0 leaves
  // rows uncut, which is why the second case can ask for whole names in the report.
  const Case cases[] = {
      {"short", true, 0,
       {"Box<int>::fill(...)", "Box<long>::fill(...)", "void std::__introsort_loop<...>(...)",
        "std::basic_ostream<...>::write(...)"},
       {box_int, box_long, sorter, writer}},
      {"whole", false, 0, {box_int, box_long, sorter, writer}, {"<...>"}},
      {"whole, rows cut to 100 columns", false, 100, {"Box<int>::fill(std::vector<int, std"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Names names(script.symbols());
    // Shortening needs the profile as well as the symbols, since whether a short name is
    // unambiguous depends on which other functions appear. Without this call the same Names gives
    // whole names.
    if (c.short_names) names.use_short_names(profile);
    ReportOptions options;
    options.width = c.width;
    std::ostringstream report;
    write_report(profile, names, options, report);
    StringOutput folded;
    write_folded_stacks(profile, names, folded);
    // Both texts must pass the same checks. The width applies to the report alone, so the third
    // case looks for a beginning of the name that survives the cut and is also found in the uncut
    // folded stacks.
    for (const std::string& text : {report.str(), folded.text}) {
      for (const auto& name : c.shown) EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
      for (const auto& name : c.hidden) EXPECT_EQ(text.find(name), std::string::npos) << name << "\n" << text;
    }
    std::istringstream lines(report.str());
    size_t cut = 0;
    for (std::string line; std::getline(lines, line);) {
      if (c.width) {
        EXPECT_LE(line.size(), c.width) << line;
        EXPECT_TRUE(whole_characters(line)) << line;
      }
      // Counts rows that fill the width exactly and end in dots. A row whose cut would split a
      // character may come out shorter and is not counted, so the test asks for at least one such
      // row and no exact number.
      cut += line.size() == c.width && line.ends_with("...");
    }
    if (c.width) {
      EXPECT_GT(cut, 0u);
    }
    // The flame graph: short names on the frames, the whole in each tooltip.
    StringOutput svg;
    write_flame_graph_svg(profile, names, "t", svg);
    // The tooltip has the whole name in all three cases, with its angle brackets escaped, and the
    // opening parenthesis after it shows that nothing was cut off the end.
    EXPECT_NE(svg.text.find("<title>" + xml_text(sorter) + " ("), std::string::npos);
    // The closing bracket and the end tag around the name pin down a complete text element. It
    // must be there when short names are on and must be missing when they are off.
    EXPECT_EQ(svg.text.find(">" + xml_text("void std::__introsort_loop<...>(...)") + "</text>") != std::string::npos,
              c.short_names);
  }
}

TEST(SliceCensus, TheBoundKeepsTheLongestSlicesWithinTheBudgetFromARoundDuration) {
  SliceCensus census;
  // 1000 slices of 150 ns, 100 of 3 us, 10 of 40 us, 1 of 2 ms.
  const std::pair<uint64_t, int> durations[] = {{150, 1000}, {3000, 100}, {40000, 10}, {2000000, 1}};
  for (const auto& [ns, count] : durations) {
    // What matters in these slices is the difference between end and start. All of them start at
    // 5000, so a census that used the end time by mistake would give other bounds.
    for (int i = 0; i < count; ++i) census.slice(Slice{nullptr, {}, 1, 5000, 5000 + ns, false, false, 0});
  }
  ASSERT_EQ(census.slices(), 1111u);
  struct Case {
    uint64_t budget, at_least;
    SliceCensus::Bound bound;
  };
  // The first pair is the budget and the user's lower bound, the second the resulting bound and
  // the slices kept. Slices of one duration go together: with a budget of 1110, one short of all
  // 1111, the thousand of 150 ns are dropped and 111 remain. Once something has to go, the bound
  // moves to a round step above the user's, so 20000 becomes 25000 although 11 slices would fit
  // already.
  const Case cases[] = {
      {1111, 0, {0, 1111}},       // all fit
      {5000, 100, {100, 1111}},   // all fit, the user's own bound stays
      {1110, 0, {200, 111}},      // the 150 ns slices go at the first step above them
      {111, 0, {200, 111}},
      {110, 0, {4000, 11}},
      {11, 0, {4000, 11}},
      {10, 0, {50000, 1}},
      {0, 0, {2500000, 0}},
      {111, 1000, {1200, 111}},   // only steps above what the user asked for
      {11, 20000, {25000, 11}},
      {1, 20000, {50000, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "budget " << c.budget << ", at least " << c.at_least);
    const auto bound = census.bound(c.budget, c.at_least);
    EXPECT_EQ(bound.min_duration_ns, c.bound.min_duration_ns);
    EXPECT_EQ(bound.kept, c.bound.kept);
  }
}

// "  1,234 (12.3%)  file:function" lines of callgrind_annotate.
std::map<std::string, uint64_t> annotate(const std::string& path, bool inclusive) {
  // The threshold of 100 percent makes the tool list the functions down to the smallest; its
  // default would leave out the cheapest ones, and their labels would then read as 0.
  const auto result = testing_support::run(
      {.argv = {CALLGRIND_ANNOTATE, "--threshold=100", inclusive ? "--inclusive=yes" : "--inclusive=no", path}});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  std::map<std::string, uint64_t> figures;
  // The file part ends at the first colon, so a C++ name with "::" in it is captured whole.
  // Headings and other lines do not fit the pattern and are skipped.
  const std::regex row(R"(\s*([0-9,]+) \(\s*[0-9.]+%\)\s+[^:]*:(.*))");
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::string digits = m[1];
    std::erase(digits, ',');
    figures[m[2]] = std::stoull(digits);
  }
  return figures;
}

// The files a callgrind viewer loads as parts of one profile when it opens
// `path`: the file itself and, beside it, every "<name>.*" and "<name>-*"
// (its rule for a run's per-process and per-thread parts).
std::set<std::string> viewer_parts(const std::string& path) {
  const std::filesystem::path opened(path);
  const std::string name = opened.filename().string();
  std::set<std::string> parts = {path};
  for (const auto& entry : std::filesystem::directory_iterator(opened.parent_path())) {
    const std::string other = entry.path().filename().string();
    // For a file called callgrind.out, this picks up callgrind.out.4242 and callgrind.out-02 but
    // not Thread_no_2.callgrind.out, where the name comes at the end.
    if (other.rfind(name + ".", 0) == 0 || other.rfind(name + "-", 0) == 0) parts.insert(entry.path().string());
  }
  return parts;
}

// Reads the total that callgrind_annotate prints for a whole file. If the tool fails or prints no
// such line, the result is 0, which shows up as a mismatch against the expected total.
uint64_t program_totals(const std::string& path) {
  const auto result = testing_support::run({.argv = {CALLGRIND_ANNOTATE, path}});
  std::smatch m;
  const std::regex totals(R"(([0-9,]+) \(100\.0%\)\s+PROGRAM TOTALS)");
  if (!std::regex_search(result.out, m, totals)) return 0;
  std::string digits = m[1];
  std::erase(digits, ',');
  return std::stoull(digits);
}

// Writes the merged profile and one part per thread side by side in one folder, then reads each
// back with callgrind_annotate. The folder is new for each name, so files from one round cannot
// count as parts in the next.
TEST(CallgrindExport, EachFileIsOneWholeProfileForTheViewerAndForCallgrindAnnotate) {
  Fixture fx;
  Names names(fx.script.symbols());
  const ProcessInfo process{"/bin/threeworkers", 4242};
  uint64_t all_threads = 0;
  for (const auto& t : fx.profile.threads) {
    for (const auto& f : t.functions) all_threads += f.stats.exclusive_ns;
  }
  // Names as users give them: the viewer's own default, none, a pid suffix.
  for (const std::string name : {"callgrind.out", "profile", "callgrind.out.4242"}) {
    SCOPED_TRACE(name);
    TemporaryFolder folder;
    const std::string all = folder.file(name);
    StringOutput merged;
    write_callgrind_profile(fx.profile, names, nullptr, process, merged);
    write_output_file(all, merged.text);
    EXPECT_NE(merged.text.find("\npid: 4242\n"), std::string::npos);
    // A null thread stands for the merged profile of all threads, both here and in the call to
    // write_callgrind_profile. The list then holds the merged file, the main thread's and the
    // worker's, in that order.
    std::vector<std::pair<std::string, const ThreadProfile*>> files = {{all, nullptr}};
    for (const auto& t : fx.profile.threads) {
      files.push_back({callgrind_part_path(all, t), &t});
      StringOutput part;
      write_callgrind_profile(fx.profile, names, &t, process, part);
      write_output_file(files.back().first, part.text);
    }
    // The thread goes in front of the user's file name. Put behind it, the part would match the
    // viewer's rule and be loaded together with the merged file.
    EXPECT_EQ(files[2].first, folder.file("Thread_no_2." + name));
    // The checks wait until all the files are written, since a clash between names can be seen
    // only when the neighbours exist.
    for (const auto& [path, thread] : files) {
      SCOPED_TRACE(path);
      // Opened in the viewer, each file is the whole of its profile: no
      // other file joins it and doubles its figures.
      EXPECT_EQ(viewer_parts(path), std::set<std::string>{path});
      uint64_t expected_total = thread ? 0 : all_threads;
      // For the merged file the loop runs over an empty list and the total computed beforehand
      // stands; for a part it adds up that thread's exclusive times.
      for (const auto& f : thread ? thread->functions : std::vector<FunctionStats>{}) {
        expected_total += f.stats.exclusive_ns;
      }
      EXPECT_EQ(program_totals(path), expected_total);
      const auto self = annotate(path, false);
      const auto inclusive = annotate(path, true);
      for (const auto& [label, stats] : fx.functions(thread)) {
        if (stats.exclusive_ns) {
          // A label the tool does not list counts as 0. Functions without exclusive time are left
          // out of this comparison, but their inclusive figures are still compared below.
          EXPECT_EQ(self.count(label) ? self.at(label) : 0, stats.exclusive_ns) << label;
        }
        EXPECT_EQ(inclusive.count(label) ? inclusive.at(label) : 0, stats.inclusive_ns) << label;
      }
    }
  }
}

TEST(PprofExport, GoToolPprofReadsCallsAndExclusiveTimePerPathWithTheThreadLabel) {
  Fixture fx;
  Names names(fx.script.symbols());
  TemporaryFolder folder;
  const std::string path = folder.file("profile.pb.gz");
  StringOutput pprof;
  write_pprof_profile(fx.profile, names, {}, pprof);
  write_output_file(path, pprof.text);
  // Home and build cache are placed in the temporary folder, and the module proxy and toolchain
  // downloads are switched off, so the run neither depends on the user's Go setup nor reaches the
  // network.
  const auto result = testing_support::run(
      {.argv = {GO_TOOL, "tool", "pprof", "-raw", path},
       .environment_additions = {"HOME=" + folder.path(), "GOCACHE=" + folder.file("gocache"), "GOPROXY=off",
                                 "GOFLAGS=", "GOTOOLCHAIN=local"}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  // Locations: "     3: 0x1020 M=1 <function> <file>:<line> s=<line>[(<full name>)]"
  std::map<std::string, std::string> location_names;
  std::map<std::string, std::map<std::string, std::pair<uint64_t, uint64_t>>> per_thread;  // thread → leaf → (calls, ns)
  std::istringstream lines(result.out);
  std::string line, section;
  // A sample line gives the two values, calls and nanoseconds, and after the colon its location
  // ids. The leaf comes first in that list, so reading one id is enough.
  const std::regex sample(R"(\s+([0-9]+)\s+([0-9]+): ([0-9 ]+))");
  const std::regex label(R"(\s+thread:\[(.*)\])");
  // pprof shortens template names and then adds the full system name in parentheses.
  const std::regex location(R"(\s+([0-9]+): 0x[0-9a-f]+ M=[0-9]+ (.*) \S*:[0-9]+ s=[0-9]+(\((.*)\))?)");
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> samples;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, sample)) {
      std::istringstream ids(m[3].str());
      std::string leaf;
      ids >> leaf;
      samples.emplace_back(std::stoull(m[1]), std::stoull(m[2]), leaf);
    } else if (std::regex_match(line, m, label) && !samples.empty()) {
      // The label line follows the sample it belongs to. The thread is put in front of the leaf id
      // already stored, with a tab between them, and the second loop splits the two again.
      std::get<2>(samples.back()) = m[1].str() + "\t" + std::get<2>(samples.back());
    } else if (std::regex_match(line, m, location)) {
      // When pprof has shortened a name, the full one stands in the parentheses at the end and is
      // preferred, so that it equals the profile's label.
      location_names[m[1]] = m[3].matched ? m[4] : m[2];
    }
  }
  ASSERT_FALSE(samples.empty()) << result.out;
  // Ids turn into names in a second pass, after the whole output has been read, because the
  // locations are listed after the samples that refer to them.
  for (const auto& [calls, ns, thread_and_leaf] : samples) {
    const auto tab = thread_and_leaf.find('\t');
    ASSERT_NE(tab, std::string::npos) << "a sample without a thread label";
    const auto found = location_names.find(thread_and_leaf.substr(tab + 1));
    ASSERT_NE(found, location_names.end()) << result.out;
    std::string leaf = found->second;
    leaf = std::regex_replace(leaf, std::regex(R"( \[tail jump from [^\]]*\])"), "");
    // Several paths can end in the same function, so their samples are added up per thread and
    // leaf before the comparison with the function's own figures.
    auto& figures = per_thread[thread_and_leaf.substr(0, tab)][leaf];
    figures.first += calls;
    figures.second += ns;
  }
  for (const auto& t : fx.profile.threads) {
    for (const auto& [leaf, stats] : fx.functions(&t)) {
      EXPECT_EQ(per_thread[t.name][leaf].first, stats.calls) << t.name << " " << leaf;
      EXPECT_EQ(per_thread[t.name][leaf].second, stats.exclusive_ns) << t.name << " " << leaf;
    }
  }
}

TEST(ChromeExport, StreamsStrictJsonWithOneSlicePerFrameAndNamedThreads) {
  TemporaryFolder folder;
  const std::string path = folder.file("trace.json");
  EventScript script;
  // Besides the quote, this name holds a control character and a byte that is not valid UTF-8 by
  // itself. Strict JSON allows neither in raw form, yet the reader must get both back.
  script.rename("odd", "odd;name\"<&>'\x01\xe9");
  const auto events = script.parse(R"(
    1000 enter Thread_no_1
    1000 enter odd
    2500 exit  odd
    2600 call  Thread_no_1 QueryPerformanceCounter
    2601 end   Thread_no_1
    3000 enter leftopen)");
  {
    Names names(script.symbols());
    OutputFile file(path);
    ChromeTraceWriter writer(file, names, {"/opt/bin/threeworkers", 31337});
    // The writer is the builder's listener and receives slices while events are being added,
    // before a finished profile exists. Its finish() then takes that profile, and commit() must
    // come last, as the file does not appear at its path until then.
    ProfileBuilder builder({}, &script.symbols(), &writer);
    builder.add({5, false}, events);
    const Profile p = builder.finish();
    writer.finish(p);
    file.commit();
  }
  const Json trace = Json::parse(testing_support::read_file(path));
  ASSERT_TRUE(trace.has("traceEvents"));
  std::map<std::string, const Json*> slices;
  std::string thread_name, process_name;
  for (const Json& e : trace["traceEvents"].items) {
    ASSERT_TRUE(e.has("ph") && e.has("name") && e.has("pid") && e.has("tid"));
    EXPECT_EQ(e["pid"].number, 31337) << "the recorded process, on every event";
    if (e["ph"].text == "M" && e["name"].text == "thread_name") thread_name = e["args"]["name"].text;
    if (e["ph"].text == "M" && e["name"].text == "process_name") process_name = e["args"]["name"].text;
    if (e["ph"].text != "X") continue;
    ASSERT_TRUE(e.has("ts") && e.has("dur") && e["ts"].type == Json::Number);
    EXPECT_EQ(e["tid"].number, 5);
    slices[e["name"].text] = &e;
  }
  EXPECT_EQ(thread_name, "Thread_no_1");
  EXPECT_EQ(process_name, "threeworkers");
  EXPECT_EQ(trace["otherData"]["executable"].text, "/opt/bin/threeworkers");
  // The four are Thread_no_1, odd, the call out and leftopen. The last one starts at the final
  // event and so lasts no time, but it still gets its slice.
  ASSERT_EQ(slices.size(), 4u);
  const Json& odd = *slices.at("odd;name\"<&>'\x01\xe9");
  EXPECT_EQ(odd["ts"].text, "0.000");  // counted from the trace's first event
  EXPECT_EQ(odd["dur"].text, "1.500");
  const Json& call = *slices.at("QueryPerformanceCounter");
  EXPECT_EQ(call["cat"].text, "call-out");
  EXPECT_EQ(call["dur"].text, "0.001");
  EXPECT_TRUE(slices.at("leftopen")->has("args") && (*slices.at("leftopen"))["args"]["open_at_end"].boolean);
  // Thread_no_1 has no exit either, so it is closed at the thread's last event: 3000 - 1000 = 2000
  // ns, written as 2.000 microseconds.
  EXPECT_EQ((*slices.at("Thread_no_1"))["dur"].text, "2.000");
}

// Microseconds with three decimals, the plain way: what the export's own
// digit tables must agree with.
std::string reference_microseconds(uint64_t ns) {
  // The remainder has one to three digits and is padded on the left: 7 ns gives 0.007 and 1500 ns
  // gives 1.500.
  std::string fraction = std::to_string(ns % 1000);
  return std::to_string(ns / 1000) + "." + std::string(3 - fraction.size(), '0') + fraction;
}

// Enough slices to go round the writer's blocks several times, with times
// at every count of digits, and a name longer than a whole block.
TEST(ChromeExport, EverySliceArrivesInOrderWithItsTimesToTheNanosecond) {
  EventScript script;
  const std::string long_name(BlockWriter::kBlockBytes + 1000, 'n');
  script.rename("long", long_name);
  const uint64_t root = script.address("root"), step = script.address("step"), long_frame = script.address("long");
  std::vector<Event> events{{ombrel::probes::Kind::Enter, root, 0, 0}};
  std::string expected;
  // Adds a call to the events and, in the same step, the exact text its slice must have. A slice
  // is written when its frame exits, so the expected text grows in event order and root, which
  // exits last, comes last.
  auto frame = [&](uint64_t function, const std::string& name, uint64_t start, uint64_t duration) {
    events.push_back({ombrel::probes::Kind::Enter, function, 0, start});
    events.push_back({ombrel::probes::Kind::Exit, function, 0, start + duration});
    expected += "{\"ph\":\"X\",\"name\":\"" + name + "\",\"cat\":\"function\",\"ts\":" + reference_microseconds(start) +
                ",\"dur\":" + reference_microseconds(duration) + ",\"pid\":31337,\"tid\":5},\n";
  };
  std::vector<uint64_t> boundaries{0};
  // Gives the values on both sides of each change in the number of digits: 0 and 1, 9 and 10, 99
  // and 100, up to 10^18. The final multiplication makes 10^19, which still fits in 64 bits and
  // ends the loop.
  for (uint64_t power = 1; power <= 1'000'000'000'000'000'000u; power *= 10) {
    boundaries.push_back(power - 1);
    boundaries.push_back(power);
  }
  uint64_t at = 0;
  // These frames have no duration, so the clock moves by the start times alone, and since the
  // boundaries never decrease the events stay in time order. The last start used is 1,000,000.
  for (const uint64_t start : boundaries) {  // starts of every length, while they are short
    if (start > 1'000'000) break;
    frame(step, "step", start, 0);
    at = start;
  }
  for (const uint64_t duration : boundaries) {  // durations of every length
    frame(step, "step", ++at, duration);
    at += duration;
  }
  frame(long_frame, long_name, ++at, 3);
  at += 3;
  for (uint64_t i = 0; i < 60'000; ++i) {
    // The multiplier scatters the durations below ten million, so neighbouring slices differ in
    // length and in digits: 0, then 7919, then 15838 ns. Slices therefore meet the ends of the
    // writer's blocks at varying offsets.
    const uint64_t duration = i * 7919 % 10'000'000;
    frame(step, "step", ++at, duration);
    at += duration;
  }
  events.push_back({ombrel::probes::Kind::Exit, root, 0, ++at});
  expected += "{\"ph\":\"X\",\"name\":\"root\",\"cat\":\"function\",\"ts\":0.000,\"dur\":" + reference_microseconds(at) +
              ",\"pid\":31337,\"tid\":5},\n";

  StringOutput out;
  {
    Names names(script.symbols());
    ChromeTraceWriter writer(out, names, {"/opt/bin/threeworkers", 31337});
    ProfileBuilder builder({}, &script.symbols(), &writer);
    builder.add({5, true}, events);
    writer.finish(builder.finish());
  }
  ASSERT_GT(out.text.size(), 4 * BlockWriter::kBlockBytes);
  EXPECT_EQ(out.text.rfind("{\"traceEvents\":[\n", 0), 0u);
  // Metadata events may come before the slices, so the comparison starts at the first event of
  // kind X and covers exactly the length of the expected text.
  const size_t slices = out.text.find("{\"ph\":\"X\"");
  ASSERT_NE(slices, std::string::npos);
  EXPECT_EQ(out.text.compare(slices, expected.size(), expected), 0)
      << "the first difference at byte "
      << std::mismatch(expected.begin(), expected.end(), out.text.begin() + static_cast<std::ptrdiff_t>(slices),
                       out.text.end())
                 .first -
             expected.begin();
  // The comparison covers the slices alone; parsing the whole text checks that the beginning, the
  // commas and the closing part form one valid document around them.
  EXPECT_NO_THROW(Json::parse(out.text));
}

TEST(SvgExport, FlameGraphIsWellFormedXmlWithATooltipPerFrame) {
  Fixture fx;
  Names names(fx.script.symbols());
  TemporaryFolder folder;
  const std::string path = folder.file("flame.svg");
  StringOutput out;
  // The title contains angle brackets on purpose: left unescaped, they would make xmllint reject
  // the file.
  write_flame_graph_svg(fx.profile, names, "threeworkers <all threads>", out);
  const std::string& svg = out.text;
  write_output_file(path, svg);
  const auto lint = testing_support::run({.argv = {XMLLINT, "--noout", path}});
  EXPECT_EQ(lint.exit_status, 0) << lint.describe();
  size_t frames = 0;
  for (const auto& t : fx.profile.threads) frames += t.nodes.size();  // one per node and one per thread
  size_t titles = 0;
  for (size_t at = svg.find("<title>"); at != std::string::npos; at = svg.find("<title>", at + 1)) ++titles;
  EXPECT_EQ(titles, frames);
  EXPECT_NE(svg.find("DoWork_with_Files (2 calls"), std::string::npos);
}

// The headless browser, run as a user would open the file: a fresh profile,
// nothing from the network, the sandbox off only for root (which it refuses
// to sandbox).
testing_support::RunResult browse(const TemporaryFolder& folder, const std::vector<std::string>& what) {
  // The browser's log goes to stderr, where the caller looks for script errors. The new user data
  // folder keeps settings and sessions of earlier runs out of the result.
  std::vector<std::string> argv = {CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--enable-logging=stderr", "--v=0", "--user-data-dir=" + folder.file("browser")};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), what.begin(), what.end());
  return testing_support::run({.argv = argv, .environment_additions = {"HOME=" + folder.path()}, .timeout_seconds = 90});
}

// The attributes of each frame element of a dumped page, by thread section and node id.
std::map<std::pair<int, std::string>, std::map<std::string, std::string>> frames_of(const std::string& dom) {
  std::map<std::pair<int, std::string>, std::map<std::string, std::string>> frames;
  // The pattern matches either the start of a thread's section or a frame. The first group takes
  // part for frames alone, so an unmatched group means that a new section begins.
  const std::regex tag(R"re(<g class="section"|<svg class="(frame[^"]*)"([^>]*)>)re");
  const std::regex attribute(R"re(([a-z-]+)="([^"]*)")re");
  int section = -1;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tag); it != std::sregex_iterator(); ++it) {
    if (!(*it)[1].matched) {
      ++section;
      continue;
    }
    std::map<std::string, std::string> attributes = {{"class", (*it)[1]}};
    const std::string rest = (*it)[2];
    for (auto a = std::sregex_iterator(rest.begin(), rest.end(), attribute); a != std::sregex_iterator(); ++a) {
      attributes[(*a)[1]] = (*a)[2];
    }
    // Node ids start anew in each thread, so the section number has to be part of the key.
    // Numbering begins at 0 with the first section, as the counter starts at -1.
    frames[{section, attributes["data-id"]}] = attributes;
  }
  return frames;
}

TEST(SvgExport, InTheBrowserItLoadsSearchesZoomsAndDrawsTheFramesAcrossTheWindow) {
  if (std::string(CHROMIUM).empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  Fixture fx;
  Names names(fx.script.symbols());
  TemporaryFolder folder;
  const std::string path = folder.file("flame.svg");
  StringOutput svg;
  write_flame_graph_svg(fx.profile, names, "threeworkers", svg);
  write_output_file(path, svg.text);
  ASSERT_EQ(fx.profile.threads.size(), 2u);
  const ThreadProfile& worker = fx.profile.threads[1];

  // What the search should say, from the profile: matched frames with no
  // matched frame below them, as a share of the thread.
  const std::regex wanted("DoWork_with_Files");
  uint64_t thread_ns = 0, matched_ns = 0;
  uint32_t zoom_node = 0;
  for (size_t i = 1; i < worker.nodes.size(); ++i) {
    const auto& node = worker.nodes[i];
    // The frames directly below the root make up the thread's whole time: here Thread_no_2, from
    // 25 to 300, or 275 ns. Deeper frames are already contained in them.
    if (node.parent == 0) thread_ns += node.stats.inclusive_ns;
    if (!std::regex_search(names.label(node.key), wanted)) continue;
    bool outermost = true;
    // Walks up to the root, which is not tested itself. A match with another match above it is
    // left out, because its time is already in the outer one and the share could otherwise pass
    // 100%.
    for (uint32_t up = node.parent; up != 0; up = worker.nodes[up].parent) {
      outermost = outermost && !std::regex_search(names.label(worker.nodes[up].key), wanted);
    }
    if (outermost) matched_ns += node.stats.inclusive_ns;
    // Takes the first node whose label is exactly the function's name as the zoom target. Zero can
    // mean "none yet", since index 0 is the root and the loop starts at 1.
    if (zoom_node == 0 && names.label(node.key) == "DoWork_with_Files") zoom_node = static_cast<uint32_t>(i);
  }
  ASSERT_GT(matched_ns, 0u);
  char share[64];
  std::snprintf(share, sizeof share, "matched %.2f%% of Thread_no_2", 100.0 * static_cast<double>(matched_ns) / static_cast<double>(thread_ns));

  // Loaded with a search and a zoom in its address: no script error, the
  // script ran to its end, and the page says and shows what it found.
  const std::string url = "file://" + path + "#search=DoWork_with_Files&zoom=1." + std::to_string(zoom_node);
  const auto dom = browse(folder, {"--dump-dom", url});
  ASSERT_EQ(dom.exit_status, 0) << dom.describe();
  EXPECT_EQ(dom.err.find("Uncaught"), std::string::npos) << dom.err;
  EXPECT_NE(dom.out.find("data-ready=\"yes\""), std::string::npos) << "the page's script did not finish";
  EXPECT_NE(dom.out.find(share), std::string::npos) << share << "\n" << dom.out.substr(0, 2000);
  EXPECT_NE(dom.out.find("matched 0.00% of main"), std::string::npos);
  const auto frames = frames_of(dom.out);
  ASSERT_GT(frames.size(), 10u);
  const auto& zoomed = frames.at({1, std::to_string(zoom_node)});
  // The zoomed frame must start at the left edge and fill the width. It is also a match of the
  // search, so both settings from the address have to work together.
  EXPECT_EQ(zoomed.at("x"), "0.000000%");
  EXPECT_EQ(zoomed.at("width"), "100.000000%");
  EXPECT_NE(zoomed.at("class").find("match"), std::string::npos);
  for (const auto& [where, attributes] : frames) {
    const std::string& label = attributes.at("data-name");
    SCOPED_TRACE(label);
    if (where.first == 0) {
      // The other thread's section keeps its own scale.
      EXPECT_EQ(attributes.at("x"), attributes.at("data-x") + "%");
    } else if (label.find("std::operator<<") == 0) {
      EXPECT_NE(attributes.at("class").find("hidden"), std::string::npos) << "beside the zoomed frame";
    } else if (label == "Thread_no_2") {
      EXPECT_NE(attributes.at("class").find("parent"), std::string::npos) << "below the zoomed frame";
    }
  }

  // A screenshot: the frames are drawn, the bottom bars span the window,
  // the search's matches are highlighted.
  const std::string shot = folder.file("shot.png");
  // No zoom this time, so both threads are drawn at full scale and unmatched bars are there to
  // measure.
  const auto screenshot = browse(folder, {"--window-size=1000,600", "--screenshot=" + shot,
                                          "file://" + path + "#search=DoWork_with_Files"});
  ASSERT_EQ(screenshot.exit_status, 0) << screenshot.describe();
  const auto image = profile_testing::PngImage::decode(testing_support::read_file(shot));
  ASSERT_EQ(image.width(), 1000u);
  size_t highlighted = 0, framed = 0;
  uint32_t widest = 0;
  for (uint32_t y = 0; y < image.height(); ++y) {
    uint32_t coloured = 0;
    for (uint32_t x = 0; x < image.width(); ++x) {
      const auto p = image.at(x, y);
      // Highlighted pixels fall into neither range of frame colours: their green is too low for
      // warm and their red too high for blue. The counts stay separate, and the widest row has to
      // come from frames that do not match.
      if (p.r == 230 && p.g == 0 && p.b == 230) ++highlighted;
      // Frame colours: warm for functions, blue for calls out.
      const bool warm = p.r >= 200 && p.g >= 80 && p.g < 200 && p.b < 60;
      const bool blue = p.b >= 200 && p.r >= 80 && p.r < 140 && p.g >= 140 && p.g < 200;
      if (warm || blue) ++coloured;
    }
    framed += coloured;
    // This is the number of coloured pixels in a row, not an unbroken run, so gaps and text inside
    // the bars lower it a little. The limit is therefore nine tenths of the window, 900 of 1000
    // pixels.
    widest = std::max(widest, coloured);
  }
  EXPECT_GT(highlighted, 500u);
  EXPECT_GT(framed, 10'000u);
  EXPECT_GT(widest, image.width() * 9 / 10) << "the frames do not span the window";
}

TEST(AtomicFile, NothingAppearsUntilCommitAndAnAbandonedWriteLeavesTheOldFile) {
  TemporaryFolder folder;
  const std::string path = folder.file("out.txt");
  write_output_file(path, "old\n");
  {
    // This file object goes out of scope without a commit. The old content must remain, and the
    // folder must hold a single entry afterwards, so no temporary file is left behind.
    OutputFile file(path);
    file.write("half a new fi");
  }
  EXPECT_EQ(testing_support::read_file(path), "old\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  {
    OutputFile file(path);
    file.write("new\n");
    EXPECT_EQ(testing_support::read_file(path), "old\n");
    file.commit();
  }
  EXPECT_EQ(testing_support::read_file(path), "new\n");
  // A folder that does not exist is reported when the file is opened, before the caller has
  // produced any output.
  EXPECT_THROW(OutputFile(folder.file("missing/x")), Error);
}

// Writes buffered, written through and made durable as the file grows: the
// file holds each byte once, in order.
TEST(AtomicFile, ALargeFileHoldsEveryWriteInOrderWhateverItsSize) {
  TemporaryFolder folder;
  const std::string path = folder.file("large.json");
  // The sizes lie just below, at and above 512 KiB, at 1 MiB and past 3 MiB, with tiny writes in
  // between. One round is 5,242,997 bytes, so the loop below needs five to pass 24 MiB.
  const size_t sizes[] = {1, 100, (1 << 19) - 1, 1 << 19, 1 << 20, (3 << 20) + 7, 10};
  std::string expected;
  {
    OutputFile file(path);
    unsigned char next = 0;
    while (expected.size() < (24u << 20)) {
      for (const size_t n : sizes) {
        std::string piece(n, '\0');
        for (char& c : piece) c = static_cast<char>(next++ % 251);
        file.write(piece);
        expected += piece;
      }
    }
    // The count is read before the commit, so it has to include bytes that are still waiting in a
    // buffer.
    EXPECT_EQ(file.bytes_written(), expected.size());
    file.commit();
  }
  const std::string written = testing_support::read_file(path);
  ASSERT_EQ(written.size(), expected.size());
  // Compares inside EXPECT_TRUE so that a failure does not print two strings of some 26 MB each.
  EXPECT_TRUE(written == expected);
}

}  // namespace
