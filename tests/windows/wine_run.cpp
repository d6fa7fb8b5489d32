/*
 * Assembles the command line and environment for a program run under Wine and passes them to
 * testing_support::run, then helps tests judge what came back. Settings come from environment
 * variables that ctest provides, and a missing one throws. Runs as the unprivileged user take
 * prefix, home and programs from the folder behind a symbolic link instead of the build folder.
 * Before main, static initialization may point TMPDIR at /dev/shm. FileHolder bypasses that run
 * path: it forks its own Wine process and controls it through two pipes.
 */
#include "wine_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace windows_tests {
namespace {

std::string required_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run these tests through the windows-x86 ctest");
  }
  return value;
}

// Without a "=", find gives npos and the whole string counts as the name.
std::string variable_name(const std::string& assignment) { return assignment.substr(0, assignment.find('=')); }

// TemporaryFolder follows TMPDIR; set before any test makes one.
const bool kScratchOnTmpfs = [] {
  struct statvfs room;
  constexpr std::uint64_t kEnough = 512ull << 20;
  if (::statvfs("/dev/shm", &room) != 0 || ::access("/dev/shm", W_OK) != 0) return false;
  // Free space is counted in blocks of f_frsize bytes: 131072 blocks of 4096 are exactly 512 MiB
  // and pass. Widening first keeps the product from overflowing where these fields are 32 bits.
  if (std::uint64_t{room.f_bavail} * room.f_frsize < kEnough) return false;
  return ::setenv("TMPDIR", "/dev/shm", 1) == 0;
}();

}  // namespace

std::string build_file(const std::string& name) { return required_variable("THREEWORKERS_WINDOWS_BUILD") + "/" + name; }

// A name that is absent or no symbolic link gives an empty string, not an exception. The target
// itself is not checked for existence.
std::string unprivileged_folder(const std::string& link) {
  const std::string name = link.empty() ? required_variable("WINE_UNPRIVILEGED") : link;
  std::error_code error;
  const auto target = std::filesystem::read_symlink(name, error);
  return error ? std::string() : target.string();
}

std::optional<std::string> unprivileged_wine_missing(const std::string& link) {
  // Comes first because without root WINE_UNPRIVILEGED may be unset, and looking it up would throw
  // instead of giving a reason.
  if (!testing_support::unprivileged_uid()) return "the tests do not run as root";
  const std::string folder = unprivileged_folder(link);
  if (folder.empty()) return "no private folder of the unprivileged user was made for this run";
  if (::access((folder + "/prefix/drive_c").c_str(), F_OK) != 0) {
    return "the unprivileged user's Wine prefix in '" + folder + "' was not made";
  }
  return std::nullopt;
}

testing_support::RunResult run_under_wine(const WineRun& run) {
  std::vector<std::string> given = run.environment;
  std::string program = run.program.starts_with("/") ? run.program : build_file(run.program);
  if (run.run_as_uid) {
    const std::string folder = unprivileged_folder(run.unprivileged_link);
    if (folder.empty()) {
      throw std::runtime_error("cannot run as the unprivileged user: " + *unprivileged_wine_missing(run.unprivileged_link));
    }
    given.push_back("WINEPREFIX=" + folder + "/prefix");
    given.push_back("HOME=" + folder);
    given.push_back("TMPDIR=" + folder);
    if (!run.program.starts_with("/")) program = folder + "/bin/" + run.program;
  }
  // Wine itself needs its session's variables, whatever the program is given.
  std::vector<std::string> environment;
  for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  if (!run.only_given_environment) {
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  }
  // First occurrence wins among inherited values, and anything in `given` beats them. With
  // HOME=/root inherited and HOME=/x given, both inherited copies of HOME are dropped and only
  // HOME=/x is passed.
  std::vector<std::string> merged;
  for (const auto& assignment : environment) {
    bool replaced = false;
    for (const auto& mine : given) replaced = replaced || variable_name(mine) == variable_name(assignment);
    bool repeated = false;
    for (const auto& kept : merged) repeated = repeated || variable_name(kept) == variable_name(assignment);
    if (!replaced && !repeated) merged.push_back(assignment);
  }
  merged.insert(merged.end(), given.begin(), given.end());

  testing_support::RunOptions options{.argv = {required_variable("WINE"), program},
                                      .working_directory = run.working_directory};
  options.argv.insert(options.argv.end(), run.arguments.begin(), run.arguments.end());
  options.environment = merged;
  options.stdout_mode = run.stdout_mode;
  options.closed_descriptors = run.closed_descriptors;
  options.run_as_uid = run.run_as_uid;
  options.timeout_seconds = 300;
  return testing_support::run(options);
}

// Each "\r" must be followed by "\n" and is then skipped; each "\n" must follow a "\r". So
// "a\r\nb" becomes "a\nb", while "a\r", "a\nb" and "\r\r\n" give nothing.
std::optional<std::string> console_text(const std::string& written) {
  std::string text;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\r') {
      if (i + 1 == written.size() || written[i + 1] != '\n') return std::nullopt;
      continue;
    }
    if (written[i] == '\n' && (i == 0 || written[i - 1] != '\r')) return std::nullopt;
    text.push_back(written[i]);
  }
  return text;
}

std::string program_stderr(const std::string& written) {
  // Two threads' messages can share a line: each is a prefix, then perror's
  // "call: reason".
  static const std::regex kClientError("wine client error:[0-9a-f]+: ");
  static const std::regex kFailedCall("(sendmsg|recvmsg|read|write|writev): [A-Za-z ,-]+\n");
  std::string text = std::regex_replace(written, kClientError, "");
  // No prefix was removed, so a line such as "write: Broken pipe" is the program's own and must
  // stay.
  if (text.size() == written.size()) return written;
  return std::regex_replace(text, kFailedCall, "");
}

FileHolder::FileHolder(const std::string& folder, const std::string& file, const char* share) {
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Both paths are built before the fork, so a throw from build_file happens in the parent and
  // never in a forked copy of the test.
  const std::string wine = std::getenv("WINE");
  const std::string holder = windows_tests::build_file("hold_file.exe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    if (::chdir(folder.c_str()) == 0) {
      ::execl(wine.c_str(), wine.c_str(), holder.c_str(), file.c_str(), share, static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  // The write end stays open as long as the object lives. O_CLOEXEC keeps it out of the holder's
  // exec, so closing it here ends the holder's standard input.
  release_ = input[1];
  // The holder says "held" once the file is open.
  std::string said;
  pollfd ready{output[0], POLLIN, 0};
  // The 120 seconds limit each wait, not the total. If chdir or exec fails, the child exits and
  // read returns 0, leaving held_ false; the constructor does not throw for this, so callers check
  // held().
  while (said.find('\n') == std::string::npos && ::poll(&ready, 1, 120'000) > 0) {
    char buffer[64];
    const ssize_t got = ::read(output[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  held_ = said.starts_with("held");
}

// The pipe is closed before waiting: in the other order, waitpid would block while the holder's
// input was still open.
FileHolder::~FileHolder() {
  ::close(release_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace windows_tests
