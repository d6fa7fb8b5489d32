// The tool's front through the real binary: the command list, each command's
// help (made from its option table), and the one wording of usage errors.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "subprocess.h"

namespace {

using testing_support::run;

const std::vector<std::string> kCommands = {"archive", "check",  "diff",   "dump",  "export",
                                            "info",    "instrument", "record", "report", "verify"};

TEST(OmbrelCli, HelpListsTheCommandsAndVersionPrintsOneLine) {
  const auto help = run({.argv = {OMBREL, "--help"}});
  EXPECT_EQ(help.exit_status, 0) << help.describe();
  EXPECT_NE(help.out.find("usage: ombrel <command>"), std::string::npos) << help.out;
  for (const auto& command : kCommands) {
    // The line break, the two spaces before the name and the space after it tie the match to an
    // entry of the list, so the word "report" in running text does not count.
    EXPECT_NE(help.out.find("\n  " + command + " "), std::string::npos) << command << '\n' << help.out;
  }
  EXPECT_EQ(run({.argv = {OMBREL, "help"}}).out, help.out);

  const auto version = run({.argv = {OMBREL, "--version"}});
  EXPECT_EQ(version.exit_status, 0);
  // rfind with position 0 can only match at the very start, so it serves as "starts with" here and
  // in the tests below.
  EXPECT_EQ(version.out.rfind("ombrel ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
}

TEST(OmbrelCli, AnUnknownCommandIsOneErrorLineAndStatusTwo) {
  // A command name reaches the tool in two ways, as the command itself and as the argument of
  // help, and both must end in the same message. Standard error is compared whole, so no usage
  // line may follow this error.
  for (const auto& argv : std::vector<std::vector<std::string>>{{OMBREL, "frobnicate"}, {OMBREL, "help", "frobnicate"}}) {
    const auto result = run({.argv = argv});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.err, "ombrel: error: unknown command 'frobnicate': see 'ombrel --help'\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(OmbrelCli, NoCommandPrintsUsageAndFails) {
  const auto result = run({.argv = {OMBREL}});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("usage:"), std::string::npos);
}

// Every option the usage line names is explained below it, and both ways of
// asking give the same text, wherever --help stands among the arguments.
TEST(OmbrelCli, EveryCommandsHelpExplainsEachOptionOfItsUsageLine) {
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command);
    const auto help = run({.argv = {OMBREL, "help", command}});
    ASSERT_EQ(help.exit_status, 0) << help.describe();
    EXPECT_EQ(help.out.rfind("usage: ombrel " + command + " ", 0), 0u) << help.out;
    EXPECT_EQ(run({.argv = {OMBREL, command, "--help"}}).out, help.out);
    // record's options end at its program: a -h after it is the program's.
    if (command == "record") {
      EXPECT_EQ(run({.argv = {OMBREL, command, "-o", "x.trace", "--depth", "-h", "some-program"}}).out, help.out);
    } else {
      EXPECT_EQ(run({.argv = {OMBREL, command, "some.trace", "--top", "x", "-h"}}).out, help.out);
    }

    const std::string usage = help.out.substr(0, help.out.find("\n\n"));
    const std::regex option_name("--[a-z][a-z-]*");
    int options = 0;
    for (std::sregex_iterator it(usage.begin(), usage.end(), option_name), end; it != end; ++it, ++options) {
      // An entry line: two spaces, maybe a short name, the option, then its
      // meta or its explanation.
      const std::regex entry("\n  (-[A-Za-z],)?" + it->str() + "[ \\[]");
      EXPECT_TRUE(std::regex_search(help.out, entry)) << it->str() << " is not explained:\n" << help.out;
    }
    EXPECT_NE(help.out.find("\n  -h,--help "), std::string::npos);
    if (command != "info") {
      EXPECT_GT(options, 0);
    }
  }
}

// The exit statuses every help ends with: exit_status_test.cpp.
TEST(OmbrelCli, HelpTellsDepthFromTreeDepth) {
  // Wrapped lines joined, so that a phrase is found wherever it breaks.
  const auto report = std::regex_replace(run({.argv = {OMBREL, "help", "report"}}).out, std::regex("\\s+"), " ");
  for (const char* words : {"--depth N", "--tree-depth N", "only shortens the printed tree", "--tree-cutoff PCT",
                            "percent of their thread's time", "--no-all-threads", "all-threads tables"}) {
    EXPECT_NE(report.find(words), std::string::npos) << words << '\n' << report;
  }
}

// One wording for every command: "ombrel: error: <what> '<value>': <cause>",
// then the command's usage line, status 2, nothing on standard output.
TEST(OmbrelCli, UsageErrorsAreOneLineInOneWordingFollowedByTheUsage) {
  // The arguments are those after the program's name, and the first must be the command, since the
  // expected usage line is built from it. The error is the text that follows "ombrel: error: ".
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The traces named here are not created, so each mistake has to be found before a file is
  // opened; an unreadable trace would give status 1, not 2. Most rows quote the value as typed,
  // but --from is shown in the tool's own form: "2ms" comes back as "2.000 ms".
  const Case cases[] = {
      {{"report"}, "missing argument 'TRACE': see 'ombrel report --help'"},
      {{"diff", "a.trace"}, "missing argument 'B': see 'ombrel diff --help'"},
      {{"info", "a.trace", "b.trace"}, "unexpected argument 'b.trace': ombrel info takes only TRACE"},
      {{"check", "a.trace", "--frobnicate"}, "unknown option '--frobnicate': see 'ombrel check --help'"},
      {{"dump", "a.trace", "--executable"}, "option '--executable': needs a value, FILE"},
      {{"report", "a.trace", "--top", "many"}, "--top 'many': expected a whole number"},
      {{"report", "a.trace", "--top=-1"}, "--top '-1': expected a whole number"},
      {{"report", "a.trace", "--sort", "name"},
       "--sort 'name': expected calls, inclusive, exclusive, average or maximum"},
      {{"report", "a.trace", "--tree-cutoff", "101"}, "--tree-cutoff '101': expected a percentage from 0 to 100"},
      {{"report", "a.trace", "--depth", "0"}, "--depth '0': expected a whole number from 1 to 1048576"},
      {{"report", "a.trace", "--from", "2ms", "--to", "1ms"}, "--from '2.000 ms': the window ends before it starts"},
      {{"report", "a.trace", "--compensate=fast"}, "--compensate 'fast': expected nanoseconds per event"},
      {{"report", "a.trace", "--no-all-threads=yes"}, "option '--no-all-threads': takes no value"},
      {{"export", "a.trace", "-o", "x"}, "missing option '--format': see 'ombrel export --help'"},
      {{"export", "a.trace", "-f", "png", "-o", "x"}, "--format 'png': expected chrome, folded, callgrind, svg or pprof"},
      {{"instrument", "--arch", "arm", "--out-dir", "d", "a.s"}, "--arch 'arm': expected i386 or x86_64"},
      {{"instrument", "--arch", "i386", "--out-dir", "d"}, "missing argument 'FILE': see 'ombrel instrument --help'"},
      {{"verify", "a", "--function"}, "option '--function': needs a value, NAME"},
      {{"archive", "a.trace"}, "missing option '--output': see 'ombrel archive --help'"},
      {{"report", "a.trace", "--hide", "("}, "--hide '(': not a valid regular expression: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = run({.argv = argv});
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.out, "");
    const auto first_line_end = result.err.find('\n');
    // An error that ends in ": " is followed by a library's own words.
    const std::string line = result.err.substr(0, first_line_end);
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(line.rfind("ombrel: error: " + c.error, 0), 0u) << line;
    } else {
      // Compared whole, so extra words on the line fail. Only the --hide row takes the looser
      // branch above.
      EXPECT_EQ(line, "ombrel: error: " + c.error);
    }
    // The usage line must come directly after the error line. If there were no line break at all,
    // npos + 1 would wrap to 0 and the error text itself would be compared with "usage:", so the
    // check still fails.
    EXPECT_EQ(result.err.substr(first_line_end + 1).rfind("usage: ombrel " + c.arguments[0] + " ", 0), 0u)
        << result.err;
  }
}

// A value that looks like a trace is never taken by an option whose value is
// optional: "--compensate TRACE" reads TRACE.
TEST(OmbrelCli, AnOptionalValueIsOnlyGivenWithAnEqualsSign) {
  const auto result = run({.argv = {OMBREL, "report", "--compensate", "/nonexistent.trace"}});
  EXPECT_EQ(result.exit_status, 3) << result.describe();
  EXPECT_EQ(result.err.rfind("ombrel: error: cannot read trace '/nonexistent.trace': ", 0), 0u) << result.err;
}

// A function as g++ -S writes it.
std::string assembly_of(const std::string& name) {
  // The name is used for the symbol, its type, its label and its size, so each file defines a
  // function of its own. The body has one entry and one ret, which over three files gives the
  // "enter 3 exit 3" expected below.
  return "\t.text\n\t.globl\t" + name + "\n\t.type\t" + name + ", @function\n" + name +
         ":\n.LFB0:\n\t.cfi_startproc\n\tmovl\t$1, %eax\n\tret\n\t.cfi_endproc\n.LFE0:\n\t.size\t" + name + ", .-" +
         name + "\n\t.section\t.note.GNU-stack,\"\",@progbits\n";
}

// The files are one list however the options stand among them.
TEST(OmbrelCli, InstrumentTakesEveryFileWhereverTheOptionsStand) {
  testing_support::TemporaryFolder folder;
  for (const char* name : {"f", "g", "h"}) testing_support::write_file(folder.file(std::string(name) + ".s"), assembly_of(name));
  // One file stands before the options, one between them and one after, so a parser that stops
  // collecting files at the first option, or keeps only the last group, loses at least one.
  const auto result = run({.argv = {OMBREL, "instrument", folder.file("f.s"), "--arch", "x86_64", folder.file("g.s"),
                                    "--out-dir", folder.file("out"), folder.file("h.s")}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.out.rfind("ombrel instrument: 3 files; enter 3 exit 3 ", 0), 0u) << result.out;
  // Each output keeps its input's file name inside the output folder. Finding the entry hook's
  // name there shows that the file was instrumented and not merely copied.
  for (const char* name : {"f", "g", "h"}) {
    EXPECT_NE(testing_support::read_file(folder.file("out/") + name + ".s").find("_CAP_Enter_Function"), std::string::npos)
        << name;
  }
}

}  // namespace
