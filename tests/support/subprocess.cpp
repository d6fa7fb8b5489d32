/*
 * Starts a program with fork and execve, gathers its standard output and error through two pipes
 * until both close or the deadline passes, and reports how it ended. The parent prepares the
 * argument and environment arrays before the fork; the child then sets up descriptors, folder,
 * identity and limits, in that order, and becomes the program. A checked set-up step that fails
 * ends the child with status 127, which the parent sees as an ordinary exit. The rest serves the
 * tests around such runs: a folder that lives as long as its object, whole-file reads and writes
 * that throw, and the choice of an unprivileged uid.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

// Runs in the forked child. errno is saved first because dprintf may change it, and _exit skips
// the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void child_fail(const char* what) {
  const int saved = errno;
  dprintf(2, "subprocess: %s: %s\n", what, std::strerror(saved));
  _exit(127);
}

// The result points into the strings' own buffers, so `strings` must outlive it and stay
// unchanged. Two strings give three entries, the last being the null that execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::string RunResult::describe() const {
  std::ostringstream text;
  if (timed_out) text << "timed out; ";
  if (exited) {
    text << "exit status " << exit_status;
  } else {
    text << "signal " << signal << " (" << strsignal(signal) << ")";
  }
  if (!err.empty()) text << "; stderr: " << err;
  return text.str();
}

RunResult run(const RunOptions& options) {
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment;
  if (options.environment) {
    environment = *options.environment;
  } else {
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  }
  for (const auto& addition : options.environment_additions) environment.push_back(addition);
  // Taken only after the last push_back: a vector that grows moves its strings and would leave
  // these pointers dangling.
  auto argv_pointers = pointers(argv);
  auto env_pointers = pointers(environment);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC closes the original pipe ends at execve, while the copies dup2 makes on 1 and 2 stay
  // open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own lets the timeout's kill(-pid) reach the program's children too.
    setpgid(0, 0);
    switch (options.stdout_mode) {
      case StdoutMode::Capture:
        if (dup2(out_pipe[1], 1) < 0) child_fail("dup2 stdout");
        break;
      case StdoutMode::DevFull: {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) child_fail("open /dev/full");
        close(full);
        break;
      }
      case StdoutMode::Closed:
        close(1);
        break;
    }
    if (dup2(err_pipe[1], 2) < 0) child_fail("dup2 stderr");
    const int null_in = open("/dev/null", O_RDONLY);
    // With stdout closed, open may return 1; copying it to 0 and closing it leaves 1 closed as
    // asked. A result of 0 is already in place and must not be closed.
    if (null_in >= 0 && null_in != 0) {
      dup2(null_in, 0);
      close(null_in);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
      child_fail("chdir");
    }
    if (options.run_as_uid) {
      const passwd* user = getpwuid(*options.run_as_uid);
      const gid_t gid = user != nullptr ? user->pw_gid : *options.run_as_uid;
      // setuid comes last because it gives up the privilege that the two calls before it need.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.run_as_uid) != 0) {
        child_fail("drop privileges");
      }
    }
    if (options.address_space_limit) {
      const rlimit limit{static_cast<rlim_t>(*options.address_space_limit),
                         static_cast<rlim_t>(*options.address_space_limit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) child_fail("setrlimit");
    }
    // If 2 is listed here, a failing execve shows only as status 127, without its message.
    for (const int fd : options.closed_descriptors) close(fd);
    execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    child_fail("execve");
  }
  // The parent's write ends must go, or read would never report the end of a pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  // Both pipes are drained together, so a program that fills one while the other is idle cannot
  // block forever.
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The duration is cut to whole milliseconds, so 0.6 ms left counts as expired. Output read so
    // far stays in the result.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come without POLLIN once the writer is gone; the read then returns 0 and
      // closes the pipe.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "threeworkers-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Other users (an unprivileged run) must be able to enter it.
  chmod(path_.c_str(), 0755);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // A test may have left a folder unwritable; make it removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Done before the increment descends into the entry, so that a folder lacking read permission
    // can still be opened.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<unsigned> unprivileged_uid() {
  if (geteuid() != 0) return std::nullopt;
  for (const char* name : {"nobody", "daemon"}) {
    if (const passwd* user = getpwnam(name)) return user->pw_uid;
  }
  // Where this uid has no account, run uses the same number as its gid.
  return 65534u;
}

}  // namespace testing_support
