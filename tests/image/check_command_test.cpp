// The check command's refusals: what it cannot read is one error line.
#include <gtest/gtest.h>

#include "subprocess.h"

namespace {

TEST(CheckCommand, RefusesWhatIsNotATraceAndMisuse) {
  testing_support::TemporaryFolder folder;
  testing_support::write_file(folder.file("empty.trace"), "");
  const auto unreadable = testing_support::run({.argv = {OMBREL, "check", folder.file("empty.trace")}});
  EXPECT_EQ(unreadable.exit_status, 3) << unreadable.describe();
  EXPECT_EQ(unreadable.err.rfind("ombrel: error: cannot read trace '" + folder.file("empty.trace") + "': ", 0), 0u)
      << unreadable.err;
  EXPECT_EQ(std::count(unreadable.err.begin(), unreadable.err.end(), '\n'), 1);
  EXPECT_EQ(unreadable.out, "");

  const auto usage = testing_support::run({.argv = {OMBREL, "check"}});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.err.rfind("ombrel: error: missing argument 'TRACE': see 'ombrel check --help'", 0), 0u) << usage.err;
}

}  // namespace
