// A signal handler's tail call: the destination's entry looks asynchronous
// (its return address is the signal trampoline) and is still the tail jump's
// destination, not a second handler, so check finds nothing wrong.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "trace_view.h"

namespace endtoend {
namespace {

using testing_support::TemporaryFolder;

TEST(HandlerTailCall, TheCalleeOfAHandlersTailJumpIsItsDestination) {
  TemporaryFolder folder;
  const std::string trace = folder.file("handler.trace");
  const auto run = testing_support::run({.argv = {HANDLER_TAIL_CALL}, .working_directory = folder.path(),
                                         .environment_additions = {"OMBREL_OUTPUT=" + trace}});
  ASSERT_TRUE(run.exited && run.exit_status == 0) << run.describe();
  EXPECT_EQ(run.out, std::to_string(100 * SIGUSR1) + "\n");

  const auto dump = run_tool({"dump", trace});
  ASSERT_TRUE(dump.exited && dump.exit_status == 0) << dump.describe();
  ASSERT_NE(dump.out.find("tail     on_signal(int) -> count(int)"), std::string::npos)
      << "the fixture's handler must end in a tail jump\n" << dump.out.substr(0, 3000);

  const auto check = run_tool({"check", trace});
  EXPECT_TRUE(check.exited && check.exit_status == 0) << check.describe() << check.out;
  EXPECT_NE(check.out.find("violations: 0\n"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace endtoend
