// The check and verify commands' refusals and exit statuses: 0 clean, 1
// violations found, 2 misuse, 3 input that cannot be read or is not the one
// that recorded, 4 a trace that lost events, so that a script can tell them
// apart.
#include <gtest/gtest.h>

#include "image.h"
#include "subprocess.h"
#include "trace_builder.h"

namespace image = ombrel::image;

namespace {

using trace_testing::TraceBuilder;

// The executable each trace names, except the one whose file is absent, and the image verify runs
// on. Its planted faults make verify exit 1, while check judges recorded events and still exits 0
// on a sound trace of it.
std::string fixture() { return std::string(FIXTURE_DIR) + "/x86_64/sites"; }

// The image's build id as the bytes a trace records ("beef" -> "\xbe\xef").
std::string build_id_bytes(const std::string& path) {
  const std::string hex = image::open_image(path)->build_id();
  std::string bytes;
  // Testing i + 1 keeps substr on whole pairs: for "beef", i = 0 gives 0xbe, i = 2 gives 0xef, and
  // i = 4 ends the loop. An empty id yields an empty string, which the caller has to rule out.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

TEST(CheckCommand, RefusesWhatIsNotATraceAndMisuse) {
  testing_support::TemporaryFolder folder;
  // The file exists but holds nothing, so the refusal comes from its content and not from a failed
  // open.
  testing_support::write_file(folder.file("empty.trace"), "");
  const auto unreadable = testing_support::run({.argv = {OMBREL, "check", folder.file("empty.trace")}});
  EXPECT_EQ(unreadable.exit_status, 3) << unreadable.describe();
  // rfind with position 0 matches only at the start; the reason after the colon is left open.
  EXPECT_EQ(unreadable.err.rfind("ombrel: error: cannot read trace '" + folder.file("empty.trace") + "': ", 0), 0u)
      << unreadable.err;
  // One newline in all: the refusal is a single line, with no usage text after it.
  EXPECT_EQ(std::count(unreadable.err.begin(), unreadable.err.end(), '\n'), 1);
  EXPECT_EQ(unreadable.out, "");

  const auto usage = testing_support::run({.argv = {OMBREL, "check"}});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.err.rfind("ombrel: error: missing argument 'TRACE': see 'ombrel check --help'", 0), 0u) << usage.err;
}

TEST(ExitStatuses, TellCleanFromViolationsFromMisuseFromInputThatCannotBeRead) {
  testing_support::TemporaryFolder folder;
  const std::string id = build_id_bytes(fixture());
  ASSERT_FALSE(id.empty()) << "the fixture has no build id";
  // The builder is taken by value and every trace ends in the same two pairs, so the cases differ
  // only in what was set up before the call.
  const auto trace = [&](const std::string& name, TraceBuilder builder) {
    testing_support::write_file(folder.file(name), builder.pair(0, 0).pair(1000, 1000).bytes());
    return folder.file(name);
  };
  const std::string clean = trace("clean.trace", TraceBuilder().executable(fixture(), 0, id).chunk(0, 0, 0));
  const std::string lost = trace("lost.trace", TraceBuilder().executable(fixture(), 0, id).chunk(0, 0, 0, 4242, 3));
  // The path is right but the id is two bytes long, so only the build id comparison can refuse
  // this trace.
  const std::string other_build = trace("other.trace", TraceBuilder().executable(fixture(), 0, "\x01\x02").chunk(0, 0, 0));
  // Nothing writes "absent" into the folder; the id is the real one, leaving the missing file as
  // the cause.
  const std::string gone = trace("gone.trace", TraceBuilder().executable(folder.file("absent"), 0, id).chunk(0, 0, 0));
  const std::string corrupt =
      trace("corrupt.trace", TraceBuilder().executable(fixture(), 0, id).chunk(0, 0, 0).event(0, 3, 1));
  // Serves three cases: as a trace, as --executable and as verify's image.
  testing_support::write_file(folder.file("text"), "not a trace, not an image\n");

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {"check: every sequence sound", {"check", clean}, 0},
      {"check: --executable names the same file", {"check", clean, "--executable", fixture()}, 0},
      {"check: events given up by the runtime", {"check", lost}, 4},
      {"check: no trace", {"check"}, 2},
      {"check: unknown option", {"check", clean, "--fast"}, 2},
      {"check: not a trace", {"check", folder.file("text")}, 3},
      {"check: no such trace", {"check", folder.file("absent.trace")}, 3},
      {"check: the executable is gone", {"check", gone}, 3},
      {"check: the executable is another build", {"check", other_build}, 3},
      {"check: --executable is not an image", {"check", clean, "--executable", folder.file("text")}, 3},
      {"check: an event names an undefined function", {"check", corrupt}, 3},
      {"verify: planted faults", {"verify", fixture()}, 1},
      {"verify: no executable", {"verify"}, 2},
      {"verify: two executables", {"verify", fixture(), fixture()}, 2},
      {"verify: not an image", {"verify", folder.file("text")}, 3},
      {"verify: no such file", {"verify", folder.file("absent")}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = testing_support::run({.argv = argv});
    EXPECT_EQ(result.exit_status, c.status) << result.describe();
    // 4, an incomplete trace, is checked as far as it goes: no error.
    if (c.status == 2 || c.status == 3) {
      EXPECT_EQ(result.err.rfind("ombrel: error: ", 0), 0u) << result.err;
    } else {
      EXPECT_EQ(result.err, "");
      // Status 0 needs the whole line with a count of 0; 1 and 4 accept any count, since a trace
      // with lost events may still show no violation.
      EXPECT_NE(result.out.find(c.status == 0 ? "\nviolations: 0\n" : "\nviolations: "), std::string::npos)
          << result.out;
    }
  }
}

}  // namespace
