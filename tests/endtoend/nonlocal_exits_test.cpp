// A real program whose control leaves frames without their exit probes:
// `ombrel check` finds nothing wrong and counts what the non-local exits
// left, `ombrel report` shows the same, both count the same events, and the
// check's memory follows the stack, not the trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "trace_view.h"

namespace endtoend {
namespace {

using testing_support::TemporaryFolder;

// Records one run of the program with `throws` caught exceptions.
std::string record(const TemporaryFolder& folder, int throws) {
  const std::string path = folder.file("nonlocal-" + std::to_string(throws) + ".trace");
  const auto run = testing_support::run({.argv = {NONLOCAL_EXITS, std::to_string(throws)},
                                         .working_directory = folder.path(),
                                         .environment_additions = {"OMBREL_OUTPUT=" + path}});
  EXPECT_TRUE(run.exited && run.exit_status == 0) << run.describe();
  EXPECT_EQ(run.out, "caught " + std::to_string(throws) + ", landed 1, read bad\n");
  return path;
}

std::string without_commas(std::string text) {
  std::erase(text, ',');
  return text;
}

TEST(NonLocalExits, CheckAndReportAgreeAndFindNothingWrong) {
  TemporaryFolder folder;
  const std::string trace = record(folder, 1000);
  const auto check = run_tool({"check", trace});
  EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
  EXPECT_NE(check.out.find("violations: 0\n"), std::string::npos) << check.out;
  std::smatch line;
  const std::regex main_thread(
      R"(thread #0 \(tid \d+\) \S+: (\d+) events, 0 open at the end, (\d+) left by exception, (\d+) left by longjmp)");
  ASSERT_TRUE(std::regex_search(check.out, line, main_thread)) << check.out;
  const std::string checked_events = line[1];
  // Each throw leaves at least risky and its call to __cxa_throw.
  EXPECT_GE(std::stoul(line[2]), 2000u) << check.out;
  // level1, level2, level3 and level3's call to longjmp.
  EXPECT_EQ(std::stoul(line[3]), 4u) << check.out;

  const auto report = run_tool({"report", trace, "--top", "0", "--tree-depth", "0"});
  EXPECT_TRUE(report.exited && report.exit_status == 0) << report.describe() << report.err;
  EXPECT_EQ(report.out.find("open at the end"), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find("fit no stack"), std::string::npos) << report.out;
  const std::string plain = without_commas(report.out);
  ASSERT_TRUE(std::regex_search(plain, line, std::regex(R"(== thread main \(id \d+\): (\d+) events)"))) << plain;
  EXPECT_EQ(line[1], checked_events);
  // risky stays flat: called 1000 times, each left by its exception.
  EXPECT_TRUE(std::regex_search(plain, std::regex(R"(\n +1000 [^\n]*risky\(\.\.\.\)[^\n]*\[1000 left by exception\])")))
      << report.out;
  EXPECT_TRUE(std::regex_search(plain, std::regex(R"(level2\(\)[^\n]*\[1 left by longjmp\])"))) << report.out;
}

TEST(NonLocalExits, CheckAndReportCountTheSameFramesOpenAtTheEnd) {
  TemporaryFolder folder;
  const std::string trace = folder.file("exit-inside.trace");
  const auto run = testing_support::run({.argv = {NONLOCAL_EXITS, "10", "exit"},
                                         .working_directory = folder.path(),
                                         .environment_additions = {"OMBREL_OUTPUT=" + trace}});
  ASSERT_TRUE(run.exited && run.exit_status == 0) << run.describe();
  ASSERT_EQ(run.out, "exit inside\n");
  const auto check = run_tool({"check", trace});
  EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
  std::smatch line;
  ASSERT_TRUE(std::regex_search(check.out, line, std::regex(R"(events, (\d+) open at the end)"))) << check.out;
  const std::size_t open = std::stoul(line[1]);
  // main, level1, level2, level3 and the bracket around exit at least.
  EXPECT_GE(open, 5u) << check.out;

  const auto report = run_tool({"report", trace, "--tree-depth", "0"});
  EXPECT_TRUE(report.exited && report.exit_status == 0) << report.describe() << report.err;
  const auto section = report.out.find("-- open at the end of the thread (outermost first)\n");
  ASSERT_NE(section, std::string::npos) << report.out;
  std::size_t listed = 0;
  for (auto at = report.out.find('\n', section) + 1; at < report.out.size() && report.out.compare(at, 2, "  ") == 0;
       at = report.out.find('\n', at) + 1) {
    ++listed;
  }
  EXPECT_EQ(listed, open) << report.out;
}

struct Measured {
  int exit_status = -1;
  long max_rss_kb = 0;
};

// `ombrel check TRACE` in a child limited to `address_space` bytes.
Measured check_limited(const std::string& trace, rlim_t address_space) {
  std::vector<std::string> argv = {OMBREL_TOOL, "check", trace};
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const rlimit limit{address_space, address_space};
    setrlimit(RLIMIT_AS, &limit);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  Measured measured;
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return measured;
  measured.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  measured.max_rss_kb = usage.ru_maxrss;
  return measured;
}

std::uint64_t events_in(const std::string& path) {
  const auto trace = Trace::open(path);
  std::uint64_t events = 0;
  for (const auto& thread : trace.threads()) {
    auto stream = trace.events(thread);
    Event event;
    while (stream.next(event)) ++events;
  }
  return events;
}

TEST(NonLocalExits, CheckMemoryFollowsTheStackNotTheNumberOfEvents) {
  TemporaryFolder folder;
  const std::string small = record(folder, 20000);
  const std::string large = record(folder, 200000);
  ASSERT_GT(events_in(large), 8 * events_in(small));
  // Holding the large trace's events (about 4 million) would take over 90 MB.
  constexpr rlim_t kGenerous = rlim_t{1} << 30;
  const Measured a = check_limited(small, kGenerous);
  const Measured b = check_limited(large, kGenerous);
  ASSERT_EQ(a.exit_status, 0);
  ASSERT_EQ(b.exit_status, 0);
  EXPECT_LT(b.max_rss_kb, a.max_rss_kb + 16 * 1024) << "small trace " << a.max_rss_kb << " KiB, large "
                                                     << b.max_rss_kb << " KiB";
}

}  // namespace
}  // namespace endtoend
