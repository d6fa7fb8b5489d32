// What an interrupted or refused command leaves: nothing. A signal removes
// an unpacked archive's folder and an output's temporary file, then ends the
// command by that signal; a write beyond the file-size limit is an error
// with nothing left. And what -o names that is not a plain file: a dangling
// link, a link planted at a name the tool derives, a FIFO nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "subprocess.h"
#include "trace_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::run;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

// A thread's routine that calls one function `calls` times, in chunks of a
// million events: long enough to read that a signal lands while it is read.
std::string trace_of_calls(std::uint32_t calls) {
  TraceBuilder builder(8u << 20);
  builder.pair(0, 5'000'000'000).pair(1000, 5'000'001'000);  // from the start of recording, a tick a ns
  std::uint64_t ticks = 10;
  builder.chunk(0, 0, 0).define_function(0, 0x1000).define_function(1, 0x1100).event(0, 0, ticks);
  for (std::uint32_t i = 1; i <= calls; ++i) {
    builder.event(0, 1, ticks + 10).event(1, 1, ticks + 20);
    ticks += 20;
    if (i % 500'000 == 0) builder.chunk(0, i / 500'000, ticks);
  }
  builder.event(1, 0, ticks + 10);
  return builder.bytes();
}

// The tool started in the background, its standard output and error to
// `out` (a file or a terminal), with TMPDIR set.
pid_t start(const std::vector<std::string>& arguments, const std::string& tmpdir, const std::string& out) {
  std::vector<std::string> environment = {"TMPDIR=" + tmpdir};
  for (char** variable = environ; *variable; ++variable) {
    if (std::strncmp(*variable, "TMPDIR=", 7) != 0) environment.emplace_back(*variable);
  }
  std::vector<char*> argv = {const_cast<char*>(OMBREL)}, envp;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_NOCTTY, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The signals as a terminal's user would send them: not ignored, whatever
  // the test runner inherited (a script's background job ignores SIGINT).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, OMBREL, &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// Waits up to ten seconds for `ready`; false if the process ended first.
template <class Ready>
bool wait_until(pid_t pid, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

bool holds_temporary(const std::string& folder) {
  for (const auto& name : names_in(folder)) {
    if (name.find(".tmp.") != std::string::npos) return true;
  }
  return false;
}

class Interrupted : public ::testing::TestWithParam<int> {};

// Blocked opening a FIFO that nobody reads, after the archive is unpacked:
// the signal comes while its folder is there, whatever the machine's speed.
TEST_P(Interrupted, AnUnpackedArchivesFolderGoesAndTheSignalEndsTheCommand) {
  const int signal = GetParam();
  TemporaryFolder folder;
  const std::string trace = folder.file("t.trace"), archive = folder.file("t.tar"), fifo = folder.file("pipe");
  testing_support::write_file(trace, trace_of_calls(10));
  ASSERT_EQ(run({.argv = {OMBREL, "archive", trace, "-o", archive}}).exit_status, 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder.file("tmp"));
  const pid_t pid = start({"export", archive, "--format", "folded", "-o", fifo}, folder.file("tmp"), folder.file("log"));
  ASSERT_GT(pid, 0);
  const bool unpacked = wait_until(pid, [&] {
    const auto names = names_in(folder.file("tmp"));
    return !names.empty() && fs::exists(folder.file("tmp/" + names[0] + "/t.trace"));
  });
  // The open of the FIFO comes after the unpacking; give it a moment to be reached.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, signal);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(unpacked) << testing_support::read_file(folder.file("log"));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
  EXPECT_TRUE(names_in(folder.file("tmp")).empty()) << names_in(folder.file("tmp"))[0];
}

TEST_P(Interrupted, AnExportsTemporaryFileGoesAndTheSignalEndsTheCommand) {
  const int signal = GetParam();
  TemporaryFolder folder;
  const std::string trace = folder.file("t.trace");
  testing_support::write_file(trace, trace_of_calls(2'000'000));
  fs::create_directory(folder.file("out"));
  const pid_t pid = start({"export", trace, "--format", "chrome", "-o", folder.file("out/t.json")}, folder.path(),
                          folder.file("log"));
  ASSERT_GT(pid, 0);
  // The temporary file is made before the trace is read, which takes a while.
  const bool writing = wait_until(pid, [&] { return holds_temporary(folder.file("out")); });
  kill(pid, signal);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(writing) << "the export ended before the signal: " << testing_support::read_file(folder.file("log"));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
  EXPECT_TRUE(names_in(folder.file("out")).empty()) << names_in(folder.file("out"))[0];
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

// Under a file-size limit the write fails (EFBIG) rather than the signal
// killing the command: one error line, status 5, no file.
TEST(FileSizeLimit, AWriteBeyondItIsOneErrorAndLeavesNothing) {
  TemporaryFolder folder;
  const std::string trace = folder.file("t.trace");
  testing_support::write_file(trace, trace_of_calls(2000));
  const std::string out = folder.file("out/t.json");
  fs::create_directory(folder.file("out"));
  // ulimit -f counts blocks of 1024 bytes: the export is larger than 8.
  const auto result = run({.argv = {"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" \"$@\"", OMBREL, "export", trace,
                                    "--format", "chrome", "-o", out}});
  EXPECT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exit_status, 5) << result.describe();
  EXPECT_EQ(result.err, "ombrel: error: cannot write '" + out + "': File too large\n");
  EXPECT_TRUE(names_in(folder.file("out")).empty()) << names_in(folder.file("out"))[0];
}

// A FIFO that nobody reads keeps the export waiting; on a terminal it says
// so, and goes on once a reader comes.
TEST(FifoOutput, TheWaitForAReaderIsSaidOnATerminal) {
  TemporaryFolder folder;
  const std::string trace = folder.file("t.trace"), fifo = folder.file("pipe");
  testing_support::write_file(trace, trace_of_calls(10));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    if (terminal >= 0) close(terminal);
    GTEST_SKIP() << "no pseudo-terminal to stand for the user's: " << std::strerror(errno);
  }
  const pid_t pid = start({"export", trace, "--format", "folded", "-o", fifo}, folder.path(), ptsname(terminal));
  ASSERT_GT(pid, 0);
  std::string said;
  const std::string expected = "ombrel: waiting for a reader of FIFO '" + fifo + "'";
  for (int i = 0; i < 100 && said.find(expected) == std::string::npos; ++i) {
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 100) == 1) {
      char bytes[512];
      const ssize_t n = read(terminal, bytes, sizeof bytes);
      if (n > 0) said.append(bytes, static_cast<std::size_t>(n));
    }
  }
  const std::string exported = testing_support::read_file(fifo);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(terminal);
  EXPECT_NE(said.find(expected), std::string::npos) << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(exported.find(";0x1100 100\n"), std::string::npos) << exported;
}

// A name the tool derives from -o (callgrind's per-thread files) is not one
// the user chose: a link planted there is replaced, not written through.
TEST(DerivedOutput, ALinkAtAPerThreadNameIsReplacedAndWhatItNamesIsUntouched) {
  TemporaryFolder folder;
  const std::string trace = folder.file("t.trace"), out = folder.file("out.callgrind");
  testing_support::write_file(trace, trace_of_calls(10));
  const auto first = run({.argv = {OMBREL, "export", trace, "--format", "callgrind", "-o", out}});
  ASSERT_EQ(first.exit_status, 0) << first.describe();
  // "wrote OUT\nwrote PART\n": the part is the second.
  const auto second_line = first.out.find('\n') + 1;
  ASSERT_EQ(first.out.compare(second_line, 6, "wrote "), 0) << first.out;
  const std::string part = first.out.substr(second_line + 6, first.out.find('\n', second_line) - second_line - 6);
  const std::string victim = folder.file("victim");
  testing_support::write_file(victim, "precious\n");
  fs::remove(part);
  fs::create_symlink(victim, part);
  const auto again = run({.argv = {OMBREL, "export", trace, "--format", "callgrind", "-o", out}});
  EXPECT_EQ(again.exit_status, 0) << again.describe();
  EXPECT_EQ(testing_support::read_file(victim), "precious\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(part))) << part;
  EXPECT_NE(testing_support::read_file(part).find("events: "), std::string::npos);
}

// A dangling link is followed: the file it names is made, the link stays.
TEST(GivenOutput, ADanglingLinkMakesTheFileItNamesAndStaysALink) {
  TemporaryFolder folder;
  const std::string trace = folder.file("t.trace"), link = folder.file("latest.folded");
  testing_support::write_file(trace, trace_of_calls(10));
  fs::create_directory(folder.file("runs"));
  fs::create_symlink("runs/5.folded", link);  // relative to the link's folder
  const auto result = run({.argv = {OMBREL, "export", trace, "--format", "folded", "-o", link}});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "runs/5.folded");
  ASSERT_TRUE(fs::is_regular_file(folder.file("runs/5.folded")));
  EXPECT_NE(testing_support::read_file(folder.file("runs/5.folded")).find(";0x1100 100\n"), std::string::npos);
  EXPECT_EQ(names_in(folder.file("runs")).size(), 1u);
}

}  // namespace
