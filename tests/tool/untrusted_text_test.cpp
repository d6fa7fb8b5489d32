// Text taken from a file is printed escaped: a crafted trace can neither
// drive the terminal nor forge a line of the tool's own output.
#include <gtest/gtest.h>

#include <sstream>

#include "common/printable.h"
#include "subprocess.h"
#include "trace_builder.h"

namespace {

using testing_support::run;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

// Tests the escaping at two levels. First a table goes straight through ombrel::printable; then
// the real binary runs subcommands on a trace whose executable path, module name, build id, import
// and thread name hold control bytes, and some runs also get such bytes as arguments. Both output
// streams of each run pass through expect_clean, and the escaped text must appear in one of them,
// so dropping a name fails as surely as printing it raw. The last test checks that a mangled
// import name is demangled.
TEST(Printable, EscapesControlsBackslashesAndMalformedUtf8AndKeepsTheRest) {
  struct Case {
    std::string text, printed;
  };
  // The explicit length 8 keeps the text after the NUL, which a plain literal would cut to "nul".
  // Doubling the backslash keeps a name that spells out \x1b distinct from one holding the byte.
  // Malformed sequences are escaped byte by byte, so a cut e2 82 followed by A still shows the A.
  const Case cases[] = {
      {"/usr/bin/threeworkers", "/usr/bin/threeworkers"},
      {"", ""},
      {"a\\b", "a\\\\b"},
      {"\x1b[2J", "\\x1b[2J"},
      {"x\r\nombrel: fake line", "x\\x0d\\x0aombrel: fake line"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa5"},  // é € and a 4-byte one
      {"c1\xc2\x9b[2J", "c1\\xc2\\x9b[2J"},             // U+009B, a C1 control sequence introducer
      {"\xff\xfe", "\\xff\\xfe"},                        // never UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},                  // a sequence cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                        // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},      // past U+10FFFF
      {"\xe2\x82" "A", "\\xe2\\x82A"},                   // a lead byte without its continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(ombrel::printable(c.text), c.printed);
  }
}

// No byte below space but the line ends, and no line the trace wrote.
void expect_clean(const std::string& text, const std::string& what) {
  // The loop reads plain char, which may be signed; without the cast in the check, UTF-8 bytes
  // from 0x80 up would be negative and count as below 0x20.
  for (const char byte : text) {
    if (byte == '\n') continue;
    ASSERT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f)
        << what << " holds byte " << int(byte) << ":\n" << text;
  }
  // The words themselves may appear, since an escaped path holds them after \x0a. What must not
  // happen is a line that starts with them: this looks after each line break, the next check at
  // the very start of the text.
  EXPECT_EQ(text.find("\nombrel: fake line"), std::string::npos) << what;
  EXPECT_NE(text.rfind("ombrel: fake line", 0), 0u) << what;
}

TEST(UntrustedText, ACraftedTracesPathsAndNamesArePrintedEscapedByEveryCommand) {
  TemporaryFolder folder;
  const std::string hostile = folder.file("\x1b[2J\x1b]0;owned\x07prog\\\r\nombrel: fake line");
  TraceBuilder builder;
  // Both module strings carry explicit lengths, 12 and 2: the build id starts with a NUL and would
  // otherwise be empty. The path literal is split after \x9b so that the 6 is not read as a
  // further hex digit.
  builder.executable(hostile, 0x1000, "")  // no build id
      .module(std::string("/lib/\x9b" "6n\xff.so", 12), 0x7f0000000000, std::string("\x00\x1b", 2))
      .import(0x5000, 0x7f0000000100, "_Z4putsPKc\x1b[1m")
      .pair(0, 5'000'000'000)
      .pair(2'000'000'000, 6'000'000'000);
  builder.chunk(0, 0, 0, 11, 0, "\x1b[31mred\r\nombr")
      .define_function(1, 0x1100)
      .define_pair(1, 0x1100, 0x7f0000000100)
      .event(0, 1, 2000)
      .event(2, 1, 3000)
      .event(3, 1, 4000)
      .event(1, 1, 5000);
  const std::string trace = folder.file("hostile.trace");
  testing_support::write_file(trace, builder.bytes());

  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* shows;  // what the escaped text looks like in the output or error
  };
  const Case cases[] = {
      {{"dump", trace}, 0, "\\x1b[2J\\x1b]0;owned\\x07prog\\\\\\x0d\\x0aombrel: fake line"},
      {{"info", trace}, 0, "\\x1b[31mred\\x0d\\x0aombr"},
      {{"check", trace}, 3, "\\x1b[2J\\x1b]0;owned\\x07prog"},
      {{"report", trace, "--tree-depth", "2"}, 0, "== thread "},
      {{"export", trace, "--format", "folded", "-o", folder.file("out\x1b[2J.folded")}, 0, "out\\x1b[2J.folded"},
      {{"report", trace, "--thread", "\x1b[2Jnone"}, 2, "--thread '\\x1b[2Jnone'"},
      {{"diff", trace, trace}, 0, "  A: "},
      {{"archive", trace, "-o", folder.file("bundle\x1b[2J.tar")}, 0, "bundle\\x1b[2J.tar"},
      {{"dump", trace, "--executable", hostile}, 3, "ombrel: error: executable '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.shows);
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = run({.argv = argv});
    EXPECT_EQ(result.exit_status, c.status) << result.describe();
    expect_clean(result.out, "standard output");
    expect_clean(result.err, "standard error");
    EXPECT_NE((result.out + result.err).find(c.shows), std::string::npos) << result.out << result.err;
    // Warnings about the modules it cannot find, then at most one error line.
    std::istringstream lines(result.err);
    int errors = 0;
    for (std::string line; std::getline(lines, line);) {
      // A name printed with its raw line break would leave a remainder here that starts with
      // neither prefix.
      EXPECT_TRUE(line.rfind("ombrel: warning: ", 0) == 0 || line.rfind("ombrel: error: ", 0) == 0) << line;
      errors += line.rfind("ombrel: error: ", 0) == 0;
    }
    // A failing run must print exactly one error line, a successful one none, whatever the number
    // of warnings.
    EXPECT_EQ(errors, c.status != 0 ? 1 : 0) << result.err;
  }
}

TEST(UntrustedText, DumpDemanglesDestinationsAsItDoesFunctions) {
  TemporaryFolder folder;
  TraceBuilder builder;
  // The start event names pair 1, whose destination 0x7f0000000100 is the import's target address;
  // that match is how the mangled name reaches the output.
  builder.import(0x5000, 0x7f0000000100, "_ZNSo5flushEv").pair(0, 0).pair(1000, 1000);
  builder.chunk(0, 0, 0).define_function(1, 0x1100).define_pair(1, 0x1100, 0x7f0000000100).event(2, 1, 10).event(3, 1, 20);
  testing_support::write_file(folder.file("t.trace"), builder.bytes());
  const auto result = run({.argv = {OMBREL, "dump", folder.file("t.trace")}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_NE(result.out.find("start    0x1100 -> std::ostream::flush()\n"), std::string::npos) << result.out;
}

}  // namespace
