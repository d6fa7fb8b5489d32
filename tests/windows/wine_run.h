// Runs the Windows build's programs under Wine, the way the Linux suites run
// theirs: `wine PROGRAM` through testing_support::run, in a fresh folder.
//
// ctest gives the build's folder and the Wine session the setup tests started
// (tests/windows/CMakeLists.txt): THREEWORKERS_WINDOWS_BUILD, WINE, WINEPREFIX
// and WINE_UNPRIVILEGED, a link to the unprivileged user's private folder of
// the run when the tests run as root (wine_session.sh): that user's own prefix
// (Wine refuses a prefix of another user) and a copy of the build's programs,
// so that the user needs nothing of the checkout, which it may not be able to
// enter.
// Temporary folders go to tmpfs (/dev/shm) when it has room: worker 2's
// million flushed writes take about 2.8 s there and 4.6 s or more on disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "subprocess.h"

namespace windows_tests {

// A program or DLL of the Windows build folder, by file name.
std::string build_file(const std::string& name);

struct WineRun {
  std::string program;  // file name in the build folder, or an absolute path
  std::vector<std::string> arguments;
  std::string working_directory;
  std::vector<std::string> environment;  // NAME=VALUE on top of the session's; replaces same names
  bool only_given_environment = false;    // the program sees `environment` and nothing else
  testing_support::StdoutMode stdout_mode = testing_support::StdoutMode::Capture;
  std::vector<int> closed_descriptors;
  std::optional<unsigned> run_as_uid;  // with the unprivileged folder's prefix and programs
  std::string unprivileged_link;       // that folder's link; empty: the session's, WINE_UNPRIVILEGED
};

testing_support::RunResult run_under_wine(const WineRun& run);

// Whether the tests can run programs as an unprivileged user under Wine (its
// private folder and prefix exist); the reason when not.
std::optional<std::string> unprivileged_wine_missing(const std::string& link = "");

// The private folder a link of wine_session.sh names.
std::string unprivileged_folder(const std::string& link = "");

// Standard output in text mode writes every newline as "\r\n". Returns the
// text with each "\r\n" turned into "\n", or nothing if a "\r" or a "\n"
// stands alone anywhere.
std::optional<std::string> console_text(const std::string& written);

// Standard error without the lines Wine's own client writes when the process
// ends while other threads still talk to the wineserver ("wine client
// error:108: sendmsg: Socket operation on non-socket"), which are no output
// of the program's.
std::string program_stderr(const std::string& written);

// Another Windows process (hold_file.exe, under the same wineserver) that
// holds `file` of `folder` open with its own share mode ("read" or "none")
// while the object lives.
class FileHolder {
 public:
  FileHolder(const std::string& folder, const std::string& file, const char* share);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  bool held() const { return held_; }

 private:
  int pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

}  // namespace windows_tests
