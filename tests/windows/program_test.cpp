// The Windows program under Wine, as a user runs it: output, data file and
// exit status, with the console's "\r\n" line ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elapsed_time_cases.h"
#include "program_cases.h"
#include "report_lines.h"
#include "subprocess.h"
#include "wine_run.h"

namespace {

using testing_support::parse_report_output;
using testing_support::read_file;
using testing_support::StdoutMode;
using testing_support::TemporaryFolder;
using windows_tests::console_text;
using testing_support::normal_data_file;
using windows_tests::run_under_wine;

void expect_normal_run(const testing_support::RunResult& result, const TemporaryFolder& folder) {
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(windows_tests::program_stderr(result.err), "");
  const auto text = console_text(result.out);
  ASSERT_TRUE(text) << "a line end other than \"\\r\\n\":\n" << testing::PrintToString(result.out);
  const auto parsed = parse_report_output(*text, 0b111, [](const auto& p) {
    return p.workers[0].sum == 999000 && p.workers[1].sum == 999000 && p.workers[2].sum == 0;
  });
  ASSERT_TRUE(parsed) << "not three report lines with the sums 999000, 999000 and 0:\n" << result.out;
  EXPECT_EQ(read_file(folder.file("DoWork_with_Files.bin")), normal_data_file());
}

TEST(WindowsProgram, PrintsThreeReportsWritesTheDataFileAndExitsZero) {
  TemporaryFolder folder;
  expect_normal_run(run_under_wine({.program = "threeworkers-plain.exe", .working_directory = folder.path()}),
                    folder);
}

TEST(WindowsProgram, IgnoresItsArgumentsAndEnvironment) {
  TemporaryFolder folder;
  // A German locale would write a decimal comma if the streams followed it.
  expect_normal_run(run_under_wine({.program = "threeworkers-plain.exe",
                                    .arguments = {"--help", "-v", "x y", "", "DoWork_with_Files.bin"},
                                    .working_directory = folder.path(),
                                    .environment = {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8",
                                                    "POSIXLY_CORRECT=1", "TZ=Pacific/Kiritimati"},
                                    .only_given_environment = true}),
                    folder);
}

TEST(ProgramStderr, DropsWineClientErrorsOnly) {
  EXPECT_EQ(windows_tests::program_stderr("wine client error:108: wine client error:10c: sendmsg: Socket operation "
                                          "on non-socket\nsendmsg: Socket operation on non-socket\n"),
            "");
  EXPECT_EQ(windows_tests::program_stderr("write: Broken pipe\n"), "write: Broken pipe\n");
  EXPECT_EQ(windows_tests::program_stderr("terminate called after throwing an instance of 'char const*'\n"),
            "terminate called after throwing an instance of 'char const*'\n");
}

TEST(ConsoleText, AcceptsCarriageReturnLineFeedAndNoLoneHalf) {
  const char* const cases[][2] = {
      {"\r\nA\r\n", "\nA\n"}, {"", ""}, {"A", "A"}, {"\n", nullptr}, {"\r", nullptr},
      {"\r\r\n", nullptr},    {"A\n\r\n", nullptr},  {"\n\r", nullptr},
  };
  for (const auto& [written, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(written)));
    const auto text = console_text(written);
    if (expected == nullptr) {
      EXPECT_FALSE(text);
    } else {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, expected);
    }
  }
}

TEST(WindowsProgram, StandardStreamsClosedOrUnwritableChangeNothingElse) {
  // A closed descriptor 1 reaches the program as a standard output handle
  // that Wine could not open; /dev/full makes every write fail. Wine's own
  // start-up takes the closed descriptors before any code of the program runs
  // and makes the standard handles from whatever 0-2 then are: the first
  // closed one becomes its handle on the start folder, the second its socket
  // to the wineserver. A program that never writes standard error survives
  // that socket there; standard input and output both closed put it on
  // standard output, where the first report line makes the wineserver end the
  // process (docs/windows-recording.md), so that pair is not among the cases.
  struct Streams {
    const char* name;
    StdoutMode mode;
    std::vector<int> also_closed;
  };
  const Streams cases[] = {
      {"standard output on /dev/full", StdoutMode::DevFull, {}},
      {"standard output closed", StdoutMode::Closed, {}},
      {"standard input closed", StdoutMode::Capture, {0}},
      {"standard error closed", StdoutMode::Capture, {2}},
      {"standard input and error closed: the wineserver's socket on standard error", StdoutMode::Capture, {0, 2}},
      {"standard output and error closed: the wineserver's socket on standard error", StdoutMode::Closed, {2}},
  };
  for (const Streams& streams : cases) {
    SCOPED_TRACE(streams.name);
    TemporaryFolder folder;
    const auto result = run_under_wine({.program = "threeworkers-plain.exe",
                                        .working_directory = folder.path(),
                                        .stdout_mode = streams.mode,
                                        .closed_descriptors = streams.also_closed});
    if (streams.mode == StdoutMode::Capture) {
      expect_normal_run(result, folder);
      continue;
    }
    ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
    EXPECT_EQ(windows_tests::program_stderr(result.err), "");
    EXPECT_EQ(read_file(folder.file("DoWork_with_Files.bin")), normal_data_file());
  }
}

// The counter stand-in of the test twin's seam gives each worker the same
// readings; the printed time is the double quotient whatever the x87
// precision the C runtime leaves set.
TEST(WindowsProgram, PrintsTheDoubleQuotientOfEveryCounterReading) {
  for (const auto& c : testing_support::kElapsedTimeCases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const auto result = run_under_wine({.program = "threeworkers-fault.exe",
                                        .working_directory = folder.path(),
                                        .environment = {testing_support::fake_counter_setting(c)}});
    ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
    const auto text = console_text(result.out);
    ASSERT_TRUE(text) << testing::PrintToString(result.out);
    const auto parsed = parse_report_output(*text);
    ASSERT_TRUE(parsed) << result.out;
    for (int w = 0; w < 3; ++w) EXPECT_EQ(parsed->workers[w].time, c.printed) << "worker " << w + 1;
  }
}

}  // namespace
