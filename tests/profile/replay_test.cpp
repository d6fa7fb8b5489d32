/*
 * Checks the text a replay prints for a thread's calls, from scripted events and from a recorded
 * trace. The first two tests go through replay(), which parses a script, builds a profile with a
 * Replay attached as the builder's view, and returns the printed lines with their spacing evened
 * out. The last test runs the command itself and compares its output to the letter, so the column
 * layout is checked there.
 */
#include "replay.h"

#include <gtest/gtest.h>

#include <sstream>

#include "event_script.h"
#include "program_trace.h"
#include "subprocess.h"

namespace {

using namespace ombrel::profile;
using profile_testing::EventScript;

// The replay of `text` on one thread, each line's words after the time
// column, so that the expected text is independent of column widths.
std::vector<std::string> replay(const std::string& text, BuildOptions options = {}) {
  // The later objects hold on to the earlier ones by reference or pointer, so the order of these
  // declarations matters: the builder goes first at the end, the script last.
  EventScript script;
  const auto events = script.parse(text);
  Names names(script.symbols());
  std::ostringstream out;
  Replay view(names, out);
  ProfileBuilder builder(options, &script.symbols(), &view);
  // With the origin at 0 the script's times show unchanged: an event at 10 prints as 0.010 us.
  builder.set_origin(0);
  builder.add(ThreadInfo{7, false}, events);
  // Must come before the text is read: until then more events could follow, and a frame still open
  // could not be marked as such.
  builder.finish();
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  std::string line;
  while (std::getline(in, line)) {
    // Runs of spaces become one space, and leading ones go, so indentation is lost and nesting
    // shows only in the braces.
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    lines.push_back(joined);
  }
  return lines;
}

// Times are in nanoseconds. main lasts 60, sort 20 and the call to write 10; the filter cases
// below rest on these three durations.
constexpr const char* kProgram = R"(
  0 enter main
  10 enter sort
  30 exit sort
  40 call main write
  50 end main
  60 exit main)";

TEST(Replay, FramesInTheOrderTheyBeganWithTheirDurations) {
  struct Case {
    const char* name;
    BuildOptions options;
    std::vector<std::string> lines;
  };
  // 15 lies between write's 10 and sort's 20, so only write goes; 25 is above both but below
  // main's 60, so main stands alone. A depth of 1 keeps main for another reason, with the same
  // text.
  BuildOptions min15, min25, depth1;
  min15.filters.min_duration_ns = 15;
  min25.filters.min_duration_ns = 25;
  depth1.filters.max_depth = 1;
  const Case cases[] = {
      {"everything: leaves are one line, callers open and close",
       {},
       {"== thread main (id 7)", "time duration call", "0.000 us main {", "0.010 us 20 ns sort",
        "0.040 us 10 ns call write", "0.060 us 60 ns } main"}},
      {"a short call out is left out", min15,
       {"== thread main (id 7)", "time duration call", "0.000 us main {", "0.010 us 20 ns sort",
        "0.060 us 60 ns } main"}},
      {"a caller whose callees are all left out is one line", min25,
       {"== thread main (id 7)", "time duration call", "0.000 us 60 ns main"}},
      {"deeper frames are left out", depth1, {"== thread main (id 7)", "time duration call", "0.000 us 60 ns main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(kProgram, c.options), c.lines);
  }
}

// The handler event in main at 30 ends both frames above it: __cxa_throw after 10 ns and risky
// after 20. main has no exit, so it is closed at the last event, at 50.
TEST(Replay, FramesSkippedByAnExceptionAndOpenAtTheEndAreMarked) {
  const auto lines = replay(R"(
    0 enter main
    10 enter risky
    20 call risky __cxa_throw
    30 handler main
    40 enter tail
    50 exit tail)");
  const std::vector<std::string> want = {"== thread main (id 7)",        "time duration call",
                                         "0.000 us main {",              "0.010 us risky {",
                                         "0.020 us 10 ns call __cxa_throw [left by exception]",
                                         "0.030 us 20 ns } risky [left by exception]",
                                         "0.040 us 10 ns tail",          "0.050 us 50 ns } main [open at end]"};
  EXPECT_EQ(lines, want);
}

// Through the tool, on a trace of the fixture program: one thread chosen,
// names from the program's symbols, the library call as a call out.
TEST(ReplayCommand, OneThreadOfARecordedProgramInOrder) {
  testing_support::TemporaryFolder folder;
  const std::string trace = folder.file("program.trace");
  testing_support::write_file(
      trace, profile_testing::ProgramTrace{std::string(MODULES) + "/program", std::string(MODULES) + "/libhelper.so"}
                 .bytes());
  const auto result = testing_support::run({.argv = {OMBREL, "replay", trace, "--thread", "Thread_no_2"}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  // An opening line leaves the duration blank and the closing line carries it: write_block runs
  // from 1200 to 1900 ns, thus 700 ns, and its library call from 1300 to 1800.
  EXPECT_EQ(result.out,
            "== thread Thread_no_2 (id 779)\n"
            "           time      duration  call\n"
            "       1.000 us                Thread_no_2 {\n"
            "       1.200 us                  write_block {\n"
            "       1.300 us        500 ns      call helper_work\n"
            "       1.900 us        700 ns    } write_block\n"
            "       4.000 us      3.000 us  } Thread_no_2\n");
}

}  // namespace
