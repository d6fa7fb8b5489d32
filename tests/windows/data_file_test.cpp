// What worker 2 makes of a working folder or a data file it cannot use as it
// wants, under Wine: file errors are never reported, they only show in worker
// 2's sum, and the rest of the run goes on as usual.
//
// Wine maps a file's Windows access to the Unix permissions, which root
// ignores, so the cases that rely on permissions run the program as an
// unprivileged user with a Wine prefix of that user's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "program_cases.h"
#include "report_lines.h"
#include "subprocess.h"
#include "wine_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DataFileCase;
using testing_support::kDataFileName;
using testing_support::parse_report_output;
using testing_support::TemporaryFolder;
using testing_support::write_file;

// A case of both targets, or one of the Windows share modes, which only the
// wineserver keeps.
struct WindowsDataFileCase {
  DataFileCase data;
  const char* held_with = nullptr;  // another process holds the file: "read" or "none" shared
};

void PrintTo(const WindowsDataFileCase& c, std::ostream* os) { *os << c.data.name; }

std::vector<WindowsDataFileCase> windows_cases() {
  using testing_support::Afterwards;
  using testing_support::le32;
  using testing_support::normal_data_file;
  std::vector<WindowsDataFileCase> cases;
  for (std::size_t i = 0; i < testing_support::kDataFileCaseCount; ++i) {
    cases.push_back({testing_support::kDataFileCases[i]});
  }
  // A process that lets others only read makes the output open fail and the
  // input open succeed; one that shares nothing makes both fail.
  cases.push_back({{"HeldByAProcessThatLetsOthersOnlyRead", false, true,
                    [](const std::string& f) { write_file(f, normal_data_file().substr(0, 3996) + le32(4321)); },
                    4321000, Afterwards::Unchanged},
                   "read"});
  cases.push_back({{"HeldByAProcessThatSharesNothing", false, true,
                    [](const std::string& f) { write_file(f, normal_data_file()); }, 0, Afterwards::Unchanged},
                   "none"});
  return cases;
}

class WindowsDataFile : public ::testing::TestWithParam<WindowsDataFileCase> {};

TEST_P(WindowsDataFile, OnlyWorker2sSumShowsWhatItFound) {
  const DataFileCase& c = GetParam().data;
  const char* held_with = GetParam().held_with;
  std::optional<unsigned> uid;
  if (c.needs_permissions) {
    if (const auto missing = windows_tests::unprivileged_wine_missing()) {
      GTEST_SKIP() << "cannot run the program as an unprivileged user under Wine (" << *missing
                   << "), and root would ignore the file permissions this case relies on";
    }
    uid = testing_support::unprivileged_uid();
  }
  TemporaryFolder root;
  const std::string work = root.file("work");
  const std::string data_file = work + "/" + kDataFileName;
  fs::create_directory(work);
  c.prepare(data_file);
  const auto before = testing_support::look_at_data_file(data_file);
  constexpr auto kReadAndEnter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(work, c.folder_writable ? fs::perms::all : kReadAndEnter);

  std::optional<windows_tests::FileHolder> holder;
  if (held_with) {
    holder.emplace(work, kDataFileName, held_with);
    ASSERT_TRUE(holder->held()) << "hold_file.exe did not open the data file";
  }
  const auto result = windows_tests::run_under_wine(
      {.program = "threeworkers-plain.exe", .working_directory = work, .run_as_uid = uid});
  holder.reset();
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(windows_tests::program_stderr(result.err), "");
  const auto text = windows_tests::console_text(result.out);
  ASSERT_TRUE(text) << "a line end other than \"\\r\\n\":\n" << testing::PrintToString(result.out);
  const auto parsed = parse_report_output(*text, 0b111, [&](const auto& p) {
    return p.workers[0].sum == 999000 && p.workers[1].sum == c.worker_2_sum && p.workers[2].sum == 0;
  });
  EXPECT_TRUE(parsed) << "not three report lines with the sums 999000, " << c.worker_2_sum << " and 0:\n"
                      << result.out;

  EXPECT_EQ(testing_support::data_file_fault(c, data_file, before), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsDataFile,
    ::testing::ValuesIn(windows_cases()),
    [](const auto& test_info) { return std::string(test_info.param.data.name); });

}  // namespace
