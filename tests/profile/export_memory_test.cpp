// What each export costs in memory, measured on the real tool: its peak
// resident size must follow the number of distinct call paths, never the
// number of events, nor the square of the stack depth (a path string per
// node, or one whole output held in memory, grows so on a deep stack).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "subprocess.h"
#include "trace_builder.h"

namespace {

using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;
namespace format = ombrel::trace_format;

constexpr uint32_t kEnter = 0, kExit = 1;
constexpr uint32_t kChunk = 1u << 22;
constexpr size_t kWordsPerChunk = (kChunk - 64) / 4;

// One thread calling `functions` distinct functions in the order `events`
// gives (kind, function index), written as the runtime lays a trace out:
// function ids from a cache of 4096 by index, each (re)defined where an
// event needs it.
void write_trace(const std::string& path, uint32_t functions, const std::vector<std::pair<uint32_t, uint32_t>>& events) {
  TraceBuilder builder(kChunk);
  builder.executable("/nonexistent/memory-test-program", 0, "");
  uint64_t ticks = 1000;
  uint32_t sequence = 0;
  size_t used = 0;
  std::vector<int64_t> bound(format::kIdCount, -1);  // by id: the function index it names
  builder.chunk(0, sequence++, ticks, 4242);
  const auto address = [](uint32_t function) { return 0x400000 + 0x40 * uint64_t{function}; };
  for (uint32_t function = 0; function < std::min(functions, format::kIdCount); ++function) {
    builder.define_function(function, address(function));
    bound[function] = function;
    used += 4;
  }
  for (const auto& [kind, function] : events) {
    const uint32_t id = function % format::kIdCount;
    const bool define = bound[id] != function;
    if (used + (define ? 5 : 1) > kWordsPerChunk) {
      builder.chunk(0, sequence++, ticks, 4242);
      used = 0;
    }
    if (define) {
      builder.define_function(id, address(function));
      bound[id] = function;
      used += 4;
    }
    builder.event(kind, id, ++ticks);
    ++used;
  }
  testing_support::write_file(path, builder.bytes());
}

// `loops` rounds of main → step → work over three paths.
std::vector<std::pair<uint32_t, uint32_t>> many_events(size_t loops) {
  std::vector<std::pair<uint32_t, uint32_t>> events = {{kEnter, 0}};
  for (size_t i = 0; i < loops; ++i) {
    events.insert(events.end(), {{kEnter, 1}, {kEnter, 2}, {kExit, 2}, {kExit, 1}});
  }
  events.emplace_back(kExit, 0);
  return events;
}

// A chain `depth` functions deep, run twice: `depth` distinct paths.
std::vector<std::pair<uint32_t, uint32_t>> deep_stack(uint32_t depth) {
  std::vector<std::pair<uint32_t, uint32_t>> events;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t f = 0; f < depth; ++f) events.emplace_back(kEnter, f);
    for (uint32_t f = depth; f-- > 0;) events.emplace_back(kExit, f);
  }
  return events;
}

// The tool's peak resident size in KiB, run under a generous address-space
// limit so that a runaway export fails rather than exhausting the machine.
// Forked while this test holds little memory: the child's peak starts at
// what it inherits.
long peak_kib(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{4ul << 30, 4ul << 30};
    setrlimit(RLIMIT_AS, &limit);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

TEST(ExportMemory, FollowsDistinctCallPathsNotEventsNorDepthSquared) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine hide what the exports themselves hold";
#endif
  TemporaryFolder folder;
  const std::string few = folder.file("few.trace"), many = folder.file("many.trace");
  const std::string shallow = folder.file("shallow.trace"), deep = folder.file("deep.trace");
  write_trace(few, 3, many_events(10'000));        // 40 thousand events over three paths
  write_trace(many, 3, many_events(1'000'000));    // 4 million events over the same paths
  write_trace(shallow, 6000, deep_stack(750));     // 750 paths, 750 deep
  write_trace(deep, 6000, deep_stack(6000));       // 6,000 paths, 6,000 deep: 64 times the path lengths' sum
  for (const std::string format : {"folded", "pprof", "svg", "callgrind", "chrome"}) {
    SCOPED_TRACE(format);
    auto peak = [&](const std::string& trace) {
      return peak_kib({OMBREL, "export", trace, "--format", format, "-o", "/dev/null"});
    };
    const long few_kib = peak(few), many_kib = peak(many);
    const long shallow_kib = peak(shallow), deep_kib = peak(deep);
    ASSERT_GT(few_kib, 0) << "the export failed";
    ASSERT_GT(many_kib, 0) << "the export failed";
    ASSERT_GT(shallow_kib, 0) << "the export failed";
    ASSERT_GT(deep_kib, 0) << "the export failed";
    // A hundred times the events: the same paths, the same memory.
    EXPECT_LT(many_kib - few_kib, 8 * 1024) << few_kib << " KiB, then " << many_kib << " KiB";
    // Eight times the paths: a few hundred bytes more per path, where a
    // path string per node or an output held whole takes hundreds of MB.
    EXPECT_LT(deep_kib - shallow_kib, 24 * 1024) << shallow_kib << " KiB, then " << deep_kib << " KiB";
  }
}

}  // namespace
