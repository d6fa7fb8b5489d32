// What worker 2 makes of a working folder or a data file it cannot use as it
// wants: file errors are never reported, they only show in worker 2's sum,
// and the rest of the run goes on as usual.
//
// Root ignores file permissions, so the program runs as an unprivileged user.
// That user may not be able to read the build folder, so the program and its
// libraries are copied into the test's own temporary folder first.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>

#include "report_lines.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using testing_support::parse_report_output;
using testing_support::read_file;
using testing_support::run;
using testing_support::TemporaryFolder;
using testing_support::write_file;

constexpr const char* kDataFile = "DoWork_with_Files.bin";

std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(value >> (8 * b) & 0xFF));
  return bytes;
}

// The 4000 bytes of a normal run: the values 0 to 999.
std::string normal_contents() {
  std::string bytes;
  for (std::uint32_t k = 0; k < 1000; ++k) bytes += le32(k);
  return bytes;
}

// The file as a normal run leaves it, cut to its first 3996 bytes (0 to 998).
std::string first_999_values() { return normal_contents().substr(0, 3996); }

void read_only_file(const std::string& path, const std::string& bytes) {
  write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

enum class Afterwards { NoFile, Unchanged, NormalContents, StillAFolder };

struct DataFileCase {
  const char* name;
  bool folder_writable;
  void (*prepare)(const std::string& data_file);
  std::int32_t worker_2_sum;  // 1000 times what each call returns, wrapped to 32 bits
  Afterwards afterwards;
};

const DataFileCase kCases[] = {
    {"UnwritableFolderWithoutFile", false, [](const std::string&) {}, 0, Afterwards::NoFile},
    {"ReadOnlyFileWithTheNormalContents", true, [](const std::string& f) { read_only_file(f, normal_contents()); },
     999000, Afterwards::Unchanged},
    {"ReadOnlyFileOf3996Bytes", true, [](const std::string& f) { read_only_file(f, first_999_values()); }, 0,
     Afterwards::Unchanged},
    // The last read gets two bytes and puts them in the low half of its zeroed value.
    {"ReadOnlyFileOf3998BytesEndingE703", true,
     [](const std::string& f) { read_only_file(f, first_999_values() + "\xE7\x03"); }, 999000,
     Afterwards::Unchanged},
    {"ReadOnlyFileOf3999Bytes", true,
     [](const std::string& f) { read_only_file(f, first_999_values() + "\x01\x02\x03"); }, 197121000,
     Afterwards::Unchanged},
    // Only the first 4000 bytes are read: each call returns the value at offset
    // 3996, never the one after it.
    {"ReadOnlyLongerFile", true,
     [](const std::string& f) { read_only_file(f, first_999_values() + le32(123457) + le32(7) + "\x05"); },
     123457000, Afterwards::Unchanged},
    // 1000 * (2^31 - 1) = 500 * 2^32 - 1000: the sum wraps to -1000.
    {"ReadOnlyLongerFileWhoseSumWraps", true,
     [](const std::string& f) { read_only_file(f, first_999_values() + le32(0x7FFFFFFF) + le32(1)); }, -1000,
     Afterwards::Unchanged},
    {"FolderUnderTheFileName", true, [](const std::string& f) { fs::create_directory(f); }, 0,
     Afterwards::StillAFolder},
    // Longer than 4000 bytes, so that a rewrite without truncation would show.
    {"WritableFileWithOtherContents", true,
     [](const std::string& f) {
       write_file(f, std::string(6001, '\xA5'));
       fs::permissions(f, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
     },
     999000, Afterwards::NormalContents},
};

struct Program {
  const char* name;
  const char* path;
};

void PrintTo(const DataFileCase& c, std::ostream* os) { *os << c.name; }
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

  switch (c.afterwards) {
    case Afterwards::NoFile:
      EXPECT_FALSE(fs::exists(data_file));
      break;
    case Afterwards::Unchanged:
      EXPECT_EQ(read_file(data_file), before);
      EXPECT_EQ(fs::last_write_time(data_file), modified_before);
      break;
    case Afterwards::NormalContents:
      EXPECT_EQ(read_file(data_file), normal_contents());
      break;
    case Afterwards::StillAFolder:
      EXPECT_TRUE(fs::is_directory(data_file));
      EXPECT_TRUE(fs::is_empty(data_file));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DataFile, ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::ValuesIn(kCases)),
                         [](const auto& test_info) {
                           return std::string(std::get<0>(test_info.param).name) + "_" +
                                  std::get<1>(test_info.param).name;
                         });

}  // namespace
