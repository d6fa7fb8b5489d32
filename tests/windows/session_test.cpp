// The unprivileged user's Wine session (wine_session.sh start-unprivileged)
// for a checkout that user cannot enter: a clone in a `mktemp -d` folder or in
// root's 0700 home. The user's prefix and programs must come from a private
// folder of the run, not from the build folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "program_cases.h"
#include "report_lines.h"
#include "subprocess.h"
#include "wine_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TemporaryFolder;

testing_support::RunResult session(const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment = {}) {
  const char* script = std::getenv("WINE_SESSION");
  if (script == nullptr) {
    throw std::runtime_error("WINE_SESSION is not set: run these tests through the windows-x86 ctest");
  }
  testing_support::RunOptions options{.argv = {script}};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment_additions = environment;
  options.timeout_seconds = 300;
  return testing_support::run(options);
}

// The session's folder ends with the test, whatever it found.
struct StoppedAtTheEnd {
  std::string link;
  ~StoppedAtTheEnd() { session({"stop-unprivileged", link}); }
};

// The tests' build folder, for as long as the object lives.
class BuildFolder {
 public:
  explicit BuildFolder(const std::string& folder) {
    if (const char* value = std::getenv("THREEWORKERS_WINDOWS_BUILD")) saved_ = value;
    ::setenv("THREEWORKERS_WINDOWS_BUILD", folder.c_str(), 1);
  }
  ~BuildFolder() { ::setenv("THREEWORKERS_WINDOWS_BUILD", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(WindowsSession, UnprivilegedRunsNeedNothingOfACheckoutOthersCannotEnter) {
  const auto uid = testing_support::unprivileged_uid();
  if (!uid) GTEST_SKIP() << "only root can run the program as another user";
  TemporaryFolder scratch;
  const std::string closed = scratch.file("closed");
  const std::string build = closed + "/build";
  fs::create_directories(build);
  for (const auto& entry : fs::directory_iterator(fs::path(windows_tests::build_file("")))) {
    const auto extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".exe" || extension == ".dll")) {
      fs::copy_file(entry.path(), fs::path(build) / entry.path().filename());
    }
  }
  fs::permissions(closed, fs::perms::owner_all);  // as mktemp -d makes it
  const std::string link = build + "/wine-unprivileged";
  const StoppedAtTheEnd stop{link};
  // The run below finds its programs as the suites do, in this build folder.
  const BuildFolder moved(build);

  // A temporary folder of root's own, as TMPDIR in root's home would be.
  const auto started = session({"start-unprivileged", link, build}, {"TMPDIR=" + closed});
  ASSERT_TRUE(started.exited && started.exit_status == 0) << started.describe();
  ASSERT_EQ(windows_tests::unprivileged_wine_missing(link), std::nullopt);
  const std::string folder = windows_tests::unprivileged_folder(link);
  EXPECT_FALSE(folder.starts_with(closed + "/")) << folder;
  // The user's own, and no one else's.
  struct stat folder_status {};
  ASSERT_EQ(::stat(folder.c_str(), &folder_status), 0) << folder;
  EXPECT_EQ(folder_status.st_uid, *uid);
  EXPECT_EQ(folder_status.st_mode & 07777, 0700u);

  TemporaryFolder work;
  fs::permissions(work.path(), fs::perms::all);
  const auto result = windows_tests::run_under_wine({.program = "threeworkers-plain.exe",
                                                     .working_directory = work.path(),
                                                     .run_as_uid = uid,
                                                     .unprivileged_link = link});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << result.describe();
  EXPECT_EQ(windows_tests::program_stderr(result.err), "");
  const auto text = windows_tests::console_text(result.out);
  ASSERT_TRUE(text) << testing::PrintToString(result.out);
  EXPECT_TRUE(testing_support::parse_report_output(*text, 0b111, [](const auto& p) {
    return p.workers[0].sum == 999000 && p.workers[1].sum == 999000 && p.workers[2].sum == 0;
  })) << result.out;
  const std::string data_file = work.file("DoWork_with_Files.bin");
  EXPECT_EQ(testing_support::read_file(data_file), testing_support::normal_data_file());
  struct stat data_status {};
  ASSERT_EQ(::stat(data_file.c_str(), &data_status), 0);
  EXPECT_EQ(data_status.st_uid, *uid) << "the program did not run as the unprivileged user";

  const auto stopped = session({"stop-unprivileged", link});
  ASSERT_TRUE(stopped.exited && stopped.exit_status == 0) << stopped.describe();
  EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_FALSE(fs::is_symlink(link));
}

}  // namespace
