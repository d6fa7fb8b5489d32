// One table of exit statuses for every command: each status driven through
// each command that can give it, so that a script can tell a finding from
// misuse, from damaged input, from an incomplete trace, from an output that
// could not be written.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "image.h"
#include "subprocess.h"
#include "trace_builder.h"

namespace image = ombrel::image;

namespace {

using testing_support::run;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

// The image's build id as the bytes a trace records ("beef" -> "\xbe\xef").
std::string build_id_bytes(const std::string& path) {
  const std::string hex = image::open_image(path)->build_id();
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Traces of the sites fixture, an archive of one, and the files that are
// no trace, made once for the whole table.
class ExitStatus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TemporaryFolder;
    const std::string id = build_id_bytes(SITES_IMAGE);
    ASSERT_FALSE(id.empty()) << "the fixture has no build id";
    const auto trace = [&](const std::string& name, TraceBuilder builder) {
      // Calibrated from the start of recording (5 s), so that each event counts.
      testing_support::write_file(file(name), builder.pair(0, 5'000'000'000).pair(1000, 5'000'001'000).bytes());
    };
    const auto of_sites = [&] { return TraceBuilder().executable(SITES_IMAGE, 0, id); };
    trace("clean.trace", of_sites().chunk(0, 0, 0));
    trace("lost.trace", of_sites().chunk(0, 0, 0, 4242, 3));
    // A call of an address that is no function of the image: a violation
    // for check, a call more for diff.
    trace("called.trace", of_sites()
                              .chunk(0, 0, 0)
                              .define_function(0, 0x7)
                              .define_function(1, 0x9)
                              .event(0, 0, 10)
                              .event(0, 1, 15)
                              .event(1, 1, 18)
                              .event(1, 0, 20));
    trace("corrupt.trace", of_sites().chunk(0, 0, 0).event(0, 3, 1));  // id 3 is never defined
    testing_support::write_file(file("text"), "not a trace, not an image\n");
    testing_support::write_file(file("f.s"), "\t.text\n\t.globl\tf\n\t.type\tf, @function\nf:\n\tret\n\t.size\tf, .-f\n");
    const auto archived = run({.argv = {OMBREL, "archive", file("clean.trace"), "-o", file("clean.tar")}});
    ASSERT_EQ(archived.exit_status, 0) << archived.describe();
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::string file(const std::string& name) { return folder_->file(name); }
  static TemporaryFolder* folder_;
};
TemporaryFolder* ExitStatus::folder_ = nullptr;

TEST_F(ExitStatus, EachCommandGivesEachStatusOfTheOneTable) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  std::vector<Case> cases;
  // Each command that reads a trace, with the arguments after TRACE.
  const std::vector<std::pair<std::string, std::vector<std::string>>> readers = {
      {"info", {}},
      {"dump", {}},
      {"report", {}},
      {"replay", {}},
      {"check", {}},
      {"export", {"--format", "folded", "-o", file("out.folded")}},
      {"diff", {file("clean.trace")}},
      {"archive", {"-o", file("out.tar")}},
  };
  for (const auto& [command, rest] : readers) {
    const auto with = [&, command = command, rest = rest](const std::string& trace, int status) {
      std::vector<std::string> arguments = {command, trace};
      arguments.insert(arguments.end(), rest.begin(), rest.end());
      cases.push_back({arguments, status});
    };
    with(file("clean.trace"), 0);
    with(file("clean.tar"), 0);
    // An archive copies a trace whatever it holds, lost events and all.
    with(file("lost.trace"), command == "archive" ? 0 : 4);
    with(file("text"), 3);
    with(file("absent.trace"), 3);
    // archive reads the header alone; the damage lies in the events.
    if (command != "archive") with(file("corrupt.trace"), 3);
    cases.push_back({{command, file("clean.trace"), "--frobnicate"}, 2});
  }
  const std::vector<Case> more = {
      {{"check", file("called.trace")}, 1},
      {{"check", file("clean.trace"), "--executable", file("text")}, 3},
      {{"diff", file("clean.trace"), file("called.trace")}, 1},
      {{"diff", file("lost.trace"), file("clean.trace")}, 4},
      {{"report", file("clean.trace"), "--thread", "nobody"}, 2},
      {{"export", file("clean.trace"), "--format", "folded", "-o", file("no/such/folder/out.folded")}, 5},
      {{"archive", file("clean.trace"), "-o", file("no/such/folder/out.tar")}, 5},
      {{"verify", DIVISIONS_IMAGE}, 0},
      {{"verify", SITES_IMAGE}, 1},
      {{"verify", SITES_IMAGE, "--frobnicate"}, 2},
      {{"verify", file("text")}, 3},
      {{"verify", file("absent")}, 3},
      {{"instrument", "--arch", "x86_64", "--out-dir", file("probed"), file("f.s")}, 0},
      {{"instrument", "--arch", "arm", "--out-dir", file("probed"), file("f.s")}, 2},
      {{"instrument", "--arch", "x86_64", "--out-dir", file("probed"), file("absent.s")}, 3},
      {{"instrument", "--arch", "x86_64", "--out-dir", file("text") + "/probed", file("f.s")}, 5},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    std::string what;
    for (const auto& argument : c.arguments) what += argument.substr(argument.rfind('/') + 1) + " ";
    SCOPED_TRACE(what);
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = run({.argv = argv});
    EXPECT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_status, c.status) << result.describe() << result.out;
    // A command that stopped says why in one error line, the last; one that
    // did its work says no error.
    const bool stopped = c.status == 2 || c.status == 3 || c.status == 5;
    EXPECT_EQ(result.err.find("ombrel: error: ") != std::string::npos, stopped) << result.err;
  }
}

// The table that every --help ends with is the one docs/report.md holds,
// row for row.
TEST_F(ExitStatus, EveryHelpAndTheDocumentationHoldTheSameTable) {
  std::ifstream docs_file(REPORT_DOC);
  ASSERT_TRUE(docs_file) << REPORT_DOC;
  std::stringstream docs;
  docs << docs_file.rdbuf();
  std::string table;
  for (const char* command : {"archive", "check", "diff", "dump", "export", "info", "instrument", "replay", "report",
                              "verify"}) {
    SCOPED_TRACE(command);
    const auto help = run({.argv = {OMBREL, "help", command}});
    ASSERT_EQ(help.exit_status, 0) << help.describe();
    const auto at = help.out.find("\nexit status:\n");
    ASSERT_NE(at, std::string::npos) << help.out;
    const std::string footer = help.out.substr(at + 1);
    if (table.empty()) table = footer;
    EXPECT_EQ(footer, table);
  }
  const std::regex row("\n  ([0-9])  ([^\n]+)");
  int rows = 0;
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it, ++rows) {
    EXPECT_EQ((*it)[1].str(), std::to_string(rows));
    const std::string documented = "| " + (*it)[1].str() + " | " + (*it)[2].str() + " |";
    EXPECT_NE(docs.str().find(documented), std::string::npos) << documented;
  }
  EXPECT_EQ(rows, 6) << table;
}

}  // namespace
