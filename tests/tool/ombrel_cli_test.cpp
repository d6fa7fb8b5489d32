#include <gtest/gtest.h>

#include "subprocess.h"

namespace {

using testing_support::run;

TEST(OmbrelCli, HelpListsTheCommandsAndVersionPrintsOneLine) {
  const auto help = run({.argv = {OMBREL, "--help"}});
  EXPECT_EQ(help.exit_status, 0) << help.describe();
  EXPECT_NE(help.out.find("usage: ombrel <command>"), std::string::npos) << help.out;

  const auto version = run({.argv = {OMBREL, "--version"}});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("ombrel ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
}

TEST(OmbrelCli, AnUnknownCommandIsOneErrorLineAndStatusTwo) {
  const auto result = run({.argv = {OMBREL, "frobnicate"}});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "ombrel: error: unknown command 'frobnicate': see 'ombrel --help'\n");
  EXPECT_EQ(result.out, "");
}

TEST(OmbrelCli, NoCommandPrintsUsageAndFails) {
  const auto result = run({.argv = {OMBREL}});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("usage:"), std::string::npos);
}

}  // namespace
