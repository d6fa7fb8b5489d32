// The program's two failure paths, through the fault-injecting kernel layer:
// a worker thread that cannot be created ends the process at once with the
// status naming that worker, and a failed frequency query ends it through
// std::terminate. Either way the process is cut off while other workers may
// be running, so what they printed is any beginning of their lines.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "report_lines.h"
#include "subprocess.h"

namespace {

using testing_support::parse_partial_report_output;
using testing_support::read_file;
using testing_support::run;
using testing_support::TemporaryFolder;

struct FaultCase {
  const char* name;
  const char* fault;                 // PLATFORM_FAKE_FAIL, empty for none
  std::optional<int> exit_status;    // as a Linux parent sees it; none: killed by SIGABRT
  unsigned may_print;                // bit per worker whose line may (partly) appear
  unsigned must_print;               // bit per worker whose whole line must appear
  const char* created_exactly;       // the creation log, or null when only a prefix is known
  const char* created_including;     // a line the log must hold when only a prefix is known, if any
};

// "created 1" .. "created 3" as the layer logs them, in creation order.
constexpr const char* kAllCreated = "created 1\ncreated 2\ncreated 3\n";

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FailurePaths : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FailurePaths, EndTheProcessAsTheWorkerTableSays) {
  const FaultCase& c = GetParam();
  TemporaryFolder folder;
  const std::string log = folder.file("created.log");
  testing_support::RunOptions options{.argv = {THREEWORKERS_FAULT}, .working_directory = folder.path()};
  options.environment_additions = {"PLATFORM_FAKE_LOG=" + log};
  if (*c.fault != '\0') options.environment_additions.push_back(std::string("PLATFORM_FAKE_FAIL=") + c.fault);
  const auto result = run(options);
  ASSERT_FALSE(result.timed_out) << result.describe();

  if (c.exit_status) {
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_status, *c.exit_status) << result.describe();
    // ExitProcess prints nothing of its own.
    EXPECT_EQ(result.err, "");
  } else {
    ASSERT_FALSE(result.exited) << result.describe();
    EXPECT_EQ(result.signal, SIGABRT) << result.describe();
    // The default terminate handler names what was thrown: a plain C string.
    EXPECT_NE(result.err.find("terminate called after throwing an instance of 'char const*'"), std::string::npos)
        << result.err;
  }

  const auto parsed = parse_partial_report_output(result.out, c.may_print, [&](const auto& p) {
    for (int w = 0; w < 3; ++w) {
      const auto& report = p.workers[w];
      if ((c.must_print >> w & 1) && !report.present) return false;
      // Nothing else touches the data file, so any sum printed is the normal one.
      if (report.pieces >= 3 && report.sum != (w == 2 ? 0 : 999000)) return false;
    }
    return true;
  });
  EXPECT_TRUE(parsed) << "not the beginnings of the lines of the workers allowed to print:\n" << result.out;

  const std::string created = std::filesystem::exists(log) ? read_file(log) : "";
  if (c.created_exactly) {
    EXPECT_EQ(created, c.created_exactly);
  } else {
    // Workers are created in order, each before the next; the failing worker
    // runs at once and may abort before its own creation is logged.
    EXPECT_EQ(std::string(kAllCreated).compare(0, created.size(), created), 0) << created;
    if (c.created_including) {
      EXPECT_NE(created.find(c.created_including), std::string::npos) << created;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailurePaths,
    ::testing::Values(
        // The fake layer itself, failing nothing, runs the program normally.
        FaultCase{"NoFault", "", 0, 0b111, 0b111, kAllCreated, nullptr},
        FaultCase{"Worker1NotCreated", "CreateThread:1", 255, 0b000, 0, "", nullptr},
        FaultCase{"Worker2NotCreated", "CreateThread:2", 254, 0b001, 0, "created 1\n", nullptr},
        FaultCase{"Worker3NotCreated", "CreateThread:3", 253, 0b011, 0, "created 1\ncreated 2\n", nullptr},
        FaultCase{"Worker1FrequencyFails", "QueryPerformanceFrequency:1", std::nullopt, 0b110, 0, nullptr, nullptr},
        FaultCase{"Worker2FrequencyFails", "QueryPerformanceFrequency:2", std::nullopt, 0b101, 0, nullptr,
                  "created 1\n"},
        FaultCase{"Worker3FrequencyFails", "QueryPerformanceFrequency:3", std::nullopt, 0b011, 0, nullptr,
                  "created 2\n"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
