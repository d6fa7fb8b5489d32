// The whole program, as a user runs it: output, data file and exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_lines.h"
#include "subprocess.h"

namespace {

using testing_support::parse_report_output;
using testing_support::read_file;
using testing_support::run;
using testing_support::RunOptions;
using testing_support::StdoutMode;
using testing_support::TemporaryFolder;

// The exact bytes of a good data file: the numbers 0 to 999 in order, four bytes each, 4000 in
// all.
std::string expected_data_file() {
  std::string bytes;
  for (unsigned k = 0; k < 1000; ++k) {
    // Lowest byte first, whatever the host's own byte order: 999 is 0x3E7 and gives E7 03 00 00.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(k >> (8 * b) & 0xFF));
  }
  return bytes;
}

// The ASSERTs need a function returning void, and a failing one leaves only this function, not the
// test that called it. Both callers call it last, so nothing runs on after a failure. The folder
// must still exist here, since the data file is read back from it.
void expect_normal_run(const testing_support::RunResult& result, const TemporaryFolder& folder) {
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.err, "");
  // Workers count from 0 here, so workers[1] is worker 2, the one whose sum would show a file
  // error.
  const auto parsed = parse_report_output(result.out, 0b111, [](const auto& p) {
    return p.workers[0].sum == 999000 && p.workers[1].sum == 999000 && p.workers[2].sum == 0;
  });
  ASSERT_TRUE(parsed) << "not three report lines with the sums 999000, 999000 and 0:\n" << result.out;
  EXPECT_EQ(read_file(folder.file("DoWork_with_Files.bin")), expected_data_file());
}

struct Program {
  const char* name;
  const char* path;
  std::vector<std::string> settings;  // the runtime's, on top of each test's environment
};

class WholeProgram : public ::testing::TestWithParam<Program> {};

TEST_P(WholeProgram, PrintsThreeReportsWritesTheDataFileAndExitsZero) {
  TemporaryFolder folder;
  expect_normal_run(run({.argv = {GetParam().path}, .working_directory = folder.path(),
                         .environment_additions = GetParam().settings}),
                    folder);
}

TEST_P(WholeProgram, IgnoresItsArgumentsAndEnvironment) {
  TemporaryFolder folder;
  RunOptions options{.argv = {GetParam().path, "--help", "-v", "x y", "", "DoWork_with_Files.bin"},
                     .working_directory = folder.path()};
  // This list is the base environment, so it has to be assigned before the build's settings are
  // appended: assigning later would drop them, and the "recording" case would then run without its
  // OMBREL_RECORD=1.
  options.environment = std::vector<std::string>{"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8",
                                                 "POSIXLY_CORRECT=1", "TZ=Pacific/Kiritimati"};
  options.environment->insert(options.environment->end(), GetParam().settings.begin(), GetParam().settings.end());
  expect_normal_run(run(options), folder);
}

TEST_P(WholeProgram, StandardOutputThatCannotBeWrittenChangesNothingElse) {
  // With a standard descriptor closed, the data file must not take its number:
  // report text would then land in the file.
  struct Output {
    const char* name;
    StdoutMode mode;
    // Descriptors closed besides standard output, which `mode` governs.
    std::vector<int> also_closed;
  };
  const Output outputs[] = {
      {"standard output on /dev/full", StdoutMode::DevFull, {}},
      {"standard output closed", StdoutMode::Closed, {}},
      {"standard input and output closed", StdoutMode::Closed, {0}},
      {"all three standard descriptors closed", StdoutMode::Closed, {0, 2}},
  };
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.name);
    // A new folder for each output, so a data file left by an earlier round cannot pass for this
    // one's.
    TemporaryFolder folder;
    const auto result = run({.argv = {GetParam().path},
                             .working_directory = folder.path(),
                             .environment_additions = GetParam().settings,
                             .stdout_mode = output.mode,
                             .closed_descriptors = output.also_closed});
    // No report text can be read back in these modes, so expect_normal_run does not fit; the exit
    // status and the data file are what is left to check.
    ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
    EXPECT_EQ(read_file(folder.file("DoWork_with_Files.bin")), expected_data_file());
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, WholeProgram,
                         // Probed, the program records only when asked to; both ways it
                         // behaves as the plain one.
                         ::testing::Values(Program{"plain", THREEWORKERS_PLAIN, {}}, Program{"probed", THREEWORKERS, {}},
                                           Program{"recording", THREEWORKERS, {"OMBREL_RECORD=1"}}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
