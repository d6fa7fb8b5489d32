// Runs a program of the build the way a user would and collects what it did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

enum class StdoutMode { Capture, DevFull, Closed };

struct RunOptions {
  std::vector<std::string> argv;                 // argv[0] is the program path
  std::string working_directory;                 // empty: the test's own
  std::vector<std::string> environment_additions;  // NAME=VALUE, on top of the test's
  std::optional<std::vector<std::string>> environment;  // replaces it whole when set
  StdoutMode stdout_mode = StdoutMode::Capture;
  std::optional<unsigned> run_as_uid;            // drop to this uid (and its gid) first
  int timeout_seconds = 120;
  std::vector<int> closed_descriptors;           // closed last, just before the program starts
  std::optional<std::uint64_t> address_space_limit;  // RLIMIT_AS, in bytes
};

struct RunResult {
  bool exited = false;     // ended by exit/_exit
  int exit_status = -1;    // when exited
  int signal = 0;          // when killed by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
  std::string describe() const;  // "exit status 3" / "signal 6 (Aborted)" + stderr
};

RunResult run(const RunOptions& options);

// A fresh folder under the system's temporary folder, removed with the object.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// An unprivileged uid for tests that need file permissions to hold (root
// ignores them), or nothing when the tests do not run as root and so need none.
std::optional<unsigned> unprivileged_uid();

}  // namespace testing_support
