// What worker 2 makes of a working folder or a data file it cannot use as it
// wants: file errors are never reported, they only show in worker 2's sum,
// and the rest of the run goes on as usual.
//
// Root ignores file permissions, so the program runs as an unprivileged user.
// That user may not be able to read the build folder, so the program and its
// libraries are copied into the test's own temporary folder first.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>

#include "program_cases.h"
#include "report_lines.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DataFileCase;
using testing_support::kDataFileCaseCount;
using testing_support::kDataFileCases;
using testing_support::kDataFileName;
using testing_support::parse_report_output;
using testing_support::run;
using testing_support::TemporaryFolder;

struct Program {
  const char* name;
  const char* path;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const Program kPrograms[] = {{"plain", THREEWORKERS_PLAIN}, {"probed", THREEWORKERS}};

class DataFile : public ::testing::TestWithParam<std::tuple<Program, DataFileCase>> {
 protected:
  // The program and every library of the build folder, where any user can run them.
  std::string copy_program(const std::string& into) {
    fs::create_directory(into);
    const fs::path program(std::get<0>(GetParam()).path);
    fs::copy_file(program, fs::path(into) / program.filename());
    for (const auto& entry : fs::directory_iterator(BUILD_FOLDER)) {
      if (entry.is_regular_file() && entry.path().extension() == ".so") {
        fs::copy_file(entry.path(), fs::path(into) / entry.path().filename());
      }
    }
    fs::permissions(into, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return (fs::path(into) / program.filename()).string();
  }

  TemporaryFolder root_;
};

TEST_P(DataFile, OnlyWorker2sSumShowsWhatItFound) {
  const DataFileCase& c = std::get<1>(GetParam());
  const std::string program = copy_program(root_.file("bin"));
  const std::string work = root_.file("work");
  const std::string data_file = work + "/" + kDataFileName;
  fs::create_directory(work);
  c.prepare(data_file);
  const auto before = testing_support::look_at_data_file(data_file);
  constexpr auto kReadAndEnter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(work, c.folder_writable ? fs::perms::all : kReadAndEnter);

  // The probed build's recorder would write its trace into the working folder,
  // which some cases make unwritable, and say so on stderr; it records into a
  // folder of its own instead, so that stderr is the program's alone.
  const std::string traces = root_.file("traces");
  fs::create_directory(traces);
  fs::permissions(traces, fs::perms::all);

  const auto uid = testing_support::unprivileged_uid();
  const auto result = run({.argv = {program},
                           .working_directory = work,
                           .environment_additions = {"OMBREL_OUTPUT=" + traces + "/run.trace"},
                           .run_as_uid = uid});
  if (uid && result.exited && result.exit_status == 127 &&
      result.err.find("subprocess: drop privileges") != std::string::npos) {
    GTEST_SKIP() << "cannot run the program as uid " << *uid
                 << ", and root would ignore the file permissions these cases rely on: " << result.err;
  }

  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(result.err, "");
  const auto parsed = parse_report_output(result.out, 0b111, [&](const auto& p) {
    return p.workers[0].sum == 999000 && p.workers[1].sum == c.worker_2_sum && p.workers[2].sum == 0;
  });
  EXPECT_TRUE(parsed) << "not three report lines with the sums 999000, " << c.worker_2_sum << " and 0:\n"
                      << result.out;

  EXPECT_EQ(testing_support::data_file_fault(c, data_file, before), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DataFile,
                         ::testing::Combine(::testing::ValuesIn(kPrograms),
                                            ::testing::ValuesIn(kDataFileCases, kDataFileCases + kDataFileCaseCount)),
                         [](const auto& test_info) {
                           return std::string(std::get<0>(test_info.param).name) + "_" +
                                  std::get<1>(test_info.param).name;
                         });

}  // namespace
