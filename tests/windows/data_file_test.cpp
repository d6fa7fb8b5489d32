// What worker 2 makes of a working folder or a data file it cannot use as it
// wants, under Wine: file errors are never reported, they only show in worker
// 2's sum, and the rest of the run goes on as usual.
//
// Wine maps a file's Windows access to the Unix permissions, which root
// ignores, so the cases that rely on permissions run the program as an
// unprivileged user with a Wine prefix of that user's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>

#include "report_lines.h"
#include "subprocess.h"
#include "wine_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::parse_report_output;
using testing_support::read_file;
using testing_support::TemporaryFolder;
using testing_support::write_file;
using windows_tests::normal_data_file;

constexpr const char* kDataFile = "DoWork_with_Files.bin";

std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(value >> (8 * b) & 0xFF));
  return bytes;
}

std::string first_999_values() { return normal_data_file().substr(0, 3996); }

void read_only_file(const std::string& path, const std::string& bytes) {
  write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

enum class Afterwards { NoFile, Unchanged, NormalContents, StillAFolder };

struct DataFileCase {
  const char* name;
  bool needs_permissions;  // runs as the unprivileged user
  bool folder_writable;
  void (*prepare)(const std::string& data_file);
  std::int32_t worker_2_sum;  // 1000 times what each call returns, wrapped to 32 bits
  Afterwards afterwards;
  const char* held_with = nullptr;  // another process holds the file: "read" or "none" shared
};

void PrintTo(const DataFileCase& c, std::ostream* os) { *os << c.name; }

class WindowsDataFile : public ::testing::TestWithParam<DataFileCase> {};

TEST_P(WindowsDataFile, OnlyWorker2sSumShowsWhatItFound) {
  const DataFileCase& c = GetParam();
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
  const std::string data_file = work + "/" + kDataFile;
  fs::create_directory(work);
  c.prepare(data_file);
  const bool had_file = fs::is_regular_file(data_file);
  const std::string before = had_file ? read_file(data_file) : "";
  // A rewrite with the same bytes shows only in the modification time.
  const auto modified_before = had_file ? fs::last_write_time(data_file) : fs::file_time_type();
  constexpr auto kReadAndEnter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(work, c.folder_writable ? fs::perms::all : kReadAndEnter);

  std::optional<windows_tests::FileHolder> holder;
  if (c.held_with) {
    holder.emplace(work, kDataFile, c.held_with);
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

  switch (c.afterwards) {
    case Afterwards::NoFile:
      EXPECT_FALSE(fs::exists(data_file));
      break;
    case Afterwards::Unchanged:
      EXPECT_EQ(read_file(data_file), before);
      EXPECT_EQ(fs::last_write_time(data_file), modified_before);
      break;
    case Afterwards::NormalContents:
      EXPECT_EQ(read_file(data_file), normal_data_file());
      break;
    case Afterwards::StillAFolder:
      EXPECT_TRUE(fs::is_directory(data_file));
      EXPECT_TRUE(fs::is_empty(data_file));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsDataFile,
    ::testing::Values(
        DataFileCase{"UnwritableFolderWithoutFile", true, false, [](const std::string&) {}, 0, Afterwards::NoFile},
        DataFileCase{"ReadOnlyFileWithTheNormalContents", true, true,
                     [](const std::string& f) { read_only_file(f, normal_data_file()); }, 999000,
                     Afterwards::Unchanged},
        DataFileCase{"ReadOnlyFileOf3996Bytes", true, true,
                     [](const std::string& f) { read_only_file(f, first_999_values()); }, 0, Afterwards::Unchanged},
        // The last read gets two bytes and puts them in the low half of its zeroed value.
        DataFileCase{"ReadOnlyFileOf3998BytesEndingE703", true, true,
                     [](const std::string& f) { read_only_file(f, first_999_values() + "\xE7\x03"); }, 999000,
                     Afterwards::Unchanged},
        DataFileCase{"ReadOnlyFileOf3999Bytes", true, true,
                     [](const std::string& f) { read_only_file(f, first_999_values() + "\x01\x02\x03"); },
                     197121000, Afterwards::Unchanged},
        // Only the first 4000 bytes are read: each call returns the value at
        // offset 3996, never the one after it.
        DataFileCase{"ReadOnlyLongerFile", true, true,
                     [](const std::string& f) {
                       read_only_file(f, first_999_values() + le32(123457) + le32(7) + "\x05");
                     },
                     123457000, Afterwards::Unchanged},
        // 1000 * (2^31 - 1) = 500 * 2^32 - 1000: the sum wraps to -1000.
        DataFileCase{"ReadOnlyLongerFileWhoseSumWraps", true, true,
                     [](const std::string& f) { read_only_file(f, first_999_values() + le32(0x7FFFFFFF) + le32(1)); },
                     -1000, Afterwards::Unchanged},
        DataFileCase{"FolderUnderTheFileName", false, true, [](const std::string& f) { fs::create_directory(f); },
                     0, Afterwards::StillAFolder},
        // Longer than 4000 bytes, so that a rewrite without truncation would show.
        DataFileCase{"WritableFileWithOtherContents", false, true,
                     [](const std::string& f) { write_file(f, std::string(6001, '\xA5')); }, 999000,
                     Afterwards::NormalContents},
        // Windows share modes, which the wineserver keeps: a process that
        // lets others only read makes the output open fail and the input
        // open succeed; one that shares nothing makes both fail.
        DataFileCase{"HeldByAProcessThatLetsOthersOnlyRead", false, true,
                     [](const std::string& f) { write_file(f, first_999_values() + le32(4321)); }, 4321000,
                     Afterwards::Unchanged, "read"},
        DataFileCase{"HeldByAProcessThatSharesNothing", false, true,
                     [](const std::string& f) { write_file(f, normal_data_file()); }, 0, Afterwards::Unchanged,
                     "none"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
