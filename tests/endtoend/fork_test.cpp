// Children of fork record traces of their own: each is complete and passes
// check, names its parent, and the parent's trace stays whole. The thread
// that forked goes on inside the functions it entered before the fork, and
// check and report take the returns from them for what they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "trace/reader.h"
#include "trace_view.h"

namespace endtoend {
namespace {

namespace fs = std::filesystem;
using ombrel::trace::Trace;
using testing_support::TemporaryFolder;

struct ForkCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* output;        // OMBREL_OUTPUT in the folder
  unsigned children;         // traces with a fork section
  unsigned others;           // traces without one: the parent's, and an exec'd image's
  unsigned grandchildren;    // children whose parent is itself a child
  const char* chunk = "65536";
};

void PrintTo(const ForkCase& c, std::ostream* out) { *out << c.name; }

class ForkedChildren : public testing::TestWithParam<ForkCase> {};

struct Recorded {
  std::string path;
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;  // 0: no fork section
  std::uint64_t events = 0;
};

std::uint64_t count_events(const Trace& trace) {
  std::uint64_t events = 0;
  for (const auto& thread : trace.threads()) {
    auto stream = trace.events(thread);
    ombrel::trace::Event event;
    while (stream.next(event)) ++events;
  }
  return events;
}

TEST_P(ForkedChildren, EachChildRecordsACompleteTraceOfItsOwn) {
  const ForkCase& c = GetParam();
  TemporaryFolder folder;
  std::vector<std::string> argv = {FORKING};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  const auto run = testing_support::run({.argv = argv, .working_directory = folder.path(),
                                         .environment_additions = {"OMBREL_OUTPUT=" + folder.file(c.output),
                                                                   std::string("OMBREL_CHUNK=") + c.chunk}});
  ASSERT_TRUE(run.exited && run.exit_status == 0) << run.describe();

  std::vector<Recorded> traces;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    const Trace trace = Trace::open(entry.path().string());
    const auto& header = trace.header();
    traces.push_back({entry.path().string(), header.pid, header.fork ? header.fork->parent_pid : 0u,
                      count_events(trace)});
    // The thread that forked is the child's first, and the only one marked.
    for (const auto& thread : trace.threads()) {
      EXPECT_EQ(thread.starts_inside, header.fork && thread.tid == header.fork->forked_tid) << entry.path();
    }
  }
  std::map<std::uint32_t, const Recorded*> by_pid;
  for (const auto& t : traces) {
    if (t.parent == 0 && by_pid.count(t.pid) == 0) by_pid[t.pid] = &t;
  }
  unsigned children = 0, others = 0, grandchildren = 0;
  for (const auto& t : traces) {
    SCOPED_TRACE(t.path);
    if (t.parent == 0) {
      ++others;
    } else {
      ++children;
      // Its parent recorded too, under a name of its own.
      bool parent_recorded = false;
      for (const auto& p : traces) parent_recorded |= p.pid == t.parent && p.path != t.path;
      EXPECT_TRUE(parent_recorded);
      for (const auto& p : traces) grandchildren += p.pid == t.parent && p.parent != 0;
      EXPECT_GT(t.events, 0u);
      const auto info = run_tool({"info", t.path});
      EXPECT_NE(info.out.find("parent pid:  " + std::to_string(t.parent) + " "), std::string::npos) << info.out;
    }
    const auto check = run_tool({"check", t.path});
    EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
    EXPECT_NE(check.out.find("violations: 0\n"), std::string::npos) << check.out;
  }
  EXPECT_EQ(children, c.children);
  EXPECT_EQ(others, c.others);
  EXPECT_EQ(grandchildren, c.grandchildren);

  // A setting without %p names the parent's file: each child says, in one
  // line, where it records instead.
  const bool own_names = std::string(c.output).find("%p") != std::string::npos;
  const std::regex said("ombrel: warning: trace file '[^']*': recorded by the parent of this forked process \\(pid "
                        "[0-9]+\\); recording to '[^']*'\n");
  const auto lines = std::distance(std::sregex_iterator(run.err.begin(), run.err.end(), said), std::sregex_iterator());
  EXPECT_EQ(static_cast<unsigned>(lines), own_names ? 0u : c.children) << run.err;
}

// exec in the child: the child's trace up to the exec, then the new image's
// beside it (no fork section: a program run anew).
const ForkCase kCases[] = {
    {"ThreeWorkersInARow", {"serve", "3"}, "f.trace", 3, 1, 0},
    {"ThreeWorkersInARowOwnNames", {"serve", "3"}, "f.%p.trace", 3, 1, 0},
    {"FromASecondThread", {"thread"}, "f.trace", 1, 1, 0},
    {"ChildForksAgain", {"nested"}, "f.trace", 2, 1, 1},
    {"ChildForksAgainOwnNames", {"nested"}, "f.%p.trace", 2, 1, 1},
    {"ForkThenExec", {"exec"}, "f.trace", 1, 2, 0},
    {"ForksWhileThreadsSwitchChunks", {"storm", "40"}, "f.trace", 40, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Fork, ForkedChildren, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace endtoend
