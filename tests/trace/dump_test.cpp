// `ombrel dump` through the real binary, and the names it prints.
#include <gtest/gtest.h>

#include <string>

#include "subprocess.h"
#include "trace_builder.h"

namespace {

using testing_support::run;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

namespace format = ombrel::trace_format;

// Writes small traces with TraceBuilder, runs the dump subcommand on them and compares exit status
// and output. A calibrated trace is compared whole, so spacing and line order count too; an
// uncalibrated one is checked by fragments for its tick times. The parameterised DumpRefuses runs
// cover damaged input and wrong arguments, where standard output must stay empty and the first
// error line must match.
TEST(Dump, PrintsEachThreadsEventsInOrderWithNamesAndTimes) {
  TemporaryFolder folder;
  TraceBuilder builder;
  // No symbols can be read from this path, so functions print as the recorded addresses, with the
  // load bias 0x1000 not subtracted. The import still prints by name, because its name is in the
  // trace itself.
  builder.executable("/nonexistent/prog", 0x1000, std::string("\xbe\xef", 2))
      .import(0x5000, 0x7f0000000100, "CreateThread")
      .pair(0, 5'000'000'000)
      .pair(2'000'000'000, 6'000'000'000);  // 2 ticks/ns, trace starts at pair 0
  // Between the pairs 2,000,000,000 ticks pass in 1,000,000,000 ns, so tick 2000 is 1000 ns and
  // prints as 0.000001000. The last argument of the second chunk is the 2 lost events that thread
  // 1 reports.
  builder.chunk(0, 0, 0, 11)
      .define_function(1, 0x1100)
      .define_pair(1, 0x1100, 0x7f0000000100)
      .event(0, 1, 2000)
      .event(2, 1, 4000)
      .chunk(1, 0, 0, 12, 2)
      .define_function(9, 0x2200)
      .event(1, 9, 6000);
  testing_support::write_file(folder.file("t.trace"), builder.bytes());
  const auto result = run({.argv = {OMBREL, "dump", folder.file("t.trace")}});
  // Lost events give status 4 although the dump is printed in full; the unreadable executable only
  // adds a warning.
  ASSERT_EQ(result.exit_status, 4) << result.describe();  // thread 1 lost events
  EXPECT_EQ(result.err,
            "ombrel: warning: module '/nonexistent/prog': not found (build id beef); its addresses stay unnamed: "
            "give its folder with --symbols DIR, or run 'ombrel archive' where the trace was recorded\n");
  const std::string path = folder.file("t.trace");
  // The format number is written out here, so this text must change along with the trace version.
  // The pid and start time are not set in this test but come from TraceBuilder.
  EXPECT_EQ(result.out,
            "trace " + path + ": format 6, pid 777, 64-bit, started 2027-01-15T08:00:00.000000000Z\n"
            "executable /nonexistent/prog, load bias 0x1000, build id beef\n"
            "imports 1\n"
            "timing: 2.000000 ticks/ns from 2 calibration pairs; times are seconds since start\n"
            "symbols: none, cannot read '/nonexistent/prog'\n"
            "\n"
            "thread 0 (tid 11, worker): 2 events\n"
            "   0.000001000  enter    0x1100\n"
            "   0.000002000  start    0x1100 -> CreateThread\n"
            "\n"
            "thread 1 (tid 12, worker): 1 events, 2 lost\n"
            "   0.000003000  exit     0x2200\n");
}

TEST(Dump, AnUncalibratedTraceShowsTicks) {
  TemporaryFolder folder;
  TraceBuilder builder;
  // A single pair gives no tick rate, so the event is shown as a distance in ticks: 1500 - 1000 =
  // +500.
  builder.pair(1000, 1).chunk(0, 0, 1000).define_function(0, 0x10).event(3, 0, 1500);
  testing_support::write_file(folder.file("t.trace"), builder.bytes());
  const auto result = run({.argv = {OMBREL, "dump", folder.file("t.trace")}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_NE(result.out.find("timing: uncalibrated (1 calibration pair(s))"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("          +500  end      0x10\n"), std::string::npos) << result.out;
}

struct Refusal {
  const char* name;
  std::vector<std::string> arguments;  // after "dump"; "@" is the trace's path
  int status;
  const char* error;  // the first line of standard error; "@" is the path
};

class DumpRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(DumpRefuses, WithOneErrorLineAndNothingOnStandardOutput) {
  TemporaryFolder folder;
  TraceBuilder builder;
  // The event is the first record of the first chunk. The expected offset 4160 is the chunk's
  // start at 4096 plus its 64-byte header.
  builder.chunk(0, 0, 0).event(0, 3, 1);  // id 3 is never defined
  testing_support::write_file(folder.file("bad.trace"), builder.bytes());
  const std::string path = folder.file("bad.trace");
  // Replaces only the first "@" in a text, which is enough as each argument and message in the
  // table has at most one.
  const auto substitute = [&](std::string text) {
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, path);
    return text;
  };
  std::vector<std::string> argv = {OMBREL, "dump"};
  for (const auto& argument : GetParam().arguments) argv.push_back(substitute(argument));
  const auto result = run({.argv = argv});
  EXPECT_EQ(result.exit_status, GetParam().status);
  EXPECT_EQ(result.out, "");
  // Only the first line is compared, without its line break; if there is none, find gives npos and
  // substr takes the whole text.
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')), substitute(GetParam().error));
}

// Status 3 stands for a trace that cannot be read, 2 for wrong arguments. The names become part of
// the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Refusals, DumpRefuses,
    ::testing::Values(
        Refusal{"CorruptEvent", {"@"}, 3,
                "ombrel: error: cannot read trace '@': at offset 4160: event names function id 3, which is not defined"},
        Refusal{"MissingFile", {"/nonexistent.trace"}, 3,
                "ombrel: error: cannot read trace '/nonexistent.trace': at offset 0: No such file or directory"},
        Refusal{"NoTrace", {}, 2, "ombrel: error: missing argument 'TRACE': see 'ombrel dump --help'"},
        Refusal{"TwoTraces", {"@", "@"}, 2, "ombrel: error: unexpected argument '@': ombrel dump takes only TRACE"},
        Refusal{"UnknownOption", {"--frobnicate", "@"}, 2, "ombrel: error: unknown option '--frobnicate': see 'ombrel dump --help'"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
