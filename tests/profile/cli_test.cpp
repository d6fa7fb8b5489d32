// ombrel report and ombrel export through the real tool, on a real trace cut
// short at a chunk boundary (fixtures/README.md says how it was made) and on
// damaged copies of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "call_tree.h"
#include "command_options.h"
#include "json_value.h"
#include "output.h"
#include "program_trace.h"
#include "subprocess.h"
#include "trace_input.h"

namespace {

using testing_support::run;
using testing_support::TemporaryFolder;

// Tests that need a changed or moved trace work on a copy in a temporary folder, so the fixture
// itself stays as it is for the others.
const std::string kTrace = std::string(FIXTURES) + "/threeworkers-cut-short.trace";

// The files an export says it wrote, one "wrote FILE" line each.
std::vector<std::string> wrote_files(const std::string& out) {
  // A line may go on after the path with ": " and more text, which is cut off. Without it find()
  // gives npos, and the huge count that results makes substr() run to the end of the line. A path
  // that itself held ": " would come back shortened.
  std::vector<std::string> files;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("wrote ", 0) == 0) files.push_back(line.substr(6, line.find(": ") - 6));
  }
  return files;
}

testing_support::RunResult read_pprof(const std::string& path, const TemporaryFolder& folder) {
  // -raw prints the profile as text that can be searched. The environment keeps Go's home and
  // build cache inside the test's folder, clears any flags of the user, and stops Go from fetching
  // modules or switching to another toolchain.
  return run({.argv = {GO_TOOL, "tool", "pprof", "-raw", path},
              .environment_additions = {"HOME=" + folder.path(), "GOCACHE=" + folder.file("gocache"), "GOPROXY=off",
                                        "GOFLAGS=", "GOTOOLCHAIN=local"}});
}

TEST(ReportCommand, ACutShortTraceIsReportedWithWhatWasOpenPerThread) {
  // A trace that ends at a chunk boundary is no error: the status is 0 and standard error stays
  // empty, while the report notes the open frames. A cut inside a chunk gives status 3, as the
  // CutShortTraces test checks.
  const auto result = run({.argv = {OMBREL, "report", kTrace, "--tree-depth", "3"}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  const std::string& out = result.out;
  EXPECT_NE(out.find(": 4 threads, 32,760 events"), std::string::npos) << out;
  EXPECT_NE(out.find("incomplete: some threads ended with frames open"), std::string::npos);
  EXPECT_NE(out.find("-- open at the end of the thread (outermost first)"), std::string::npos);
  EXPECT_NE(out.find("\n== thread main (id "), std::string::npos);
  EXPECT_NE(out.find("== all threads: calls out of instrumented code by time inside"), std::string::npos);
  // Main thread first, whatever order the threads recorded in.
  EXPECT_LT(out.find("== thread main"), out.find("== thread ", out.find("== thread main") + 1));
}

TEST(ReportCommand, FiltersAndCompensationAreStatedInTheHeading) {
  // The heading gives the values as parsed, not as typed: "1us" comes back as "1.000 us" and "5"
  // as "5.0 ns". The cost is given inline because a bare --compensate takes no value from the next
  // argument.
  const auto result = run({.argv = {OMBREL, "report", kTrace, "--depth", "2", "--min-duration", "1us",
                                    "--compensate=5", "--tree-depth", "0"}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_NE(result.out.find("filters: frames of at least 1.000 us, depth 2 at most"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("overhead compensation: 5.0 ns per recorded event subtracted, never below zero"),
            std::string::npos);
}

TEST(ReportCommand, BadArgumentsAreUsageErrorsInTheToolsFormat) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // Each text is the whole first line of standard error, newline included, so a change in the
  // wording of a message has to be made here too.
  const Case cases[] = {
      {{"report"}, "ombrel: error: missing argument 'TRACE': see 'ombrel report --help'\n"},
      {{"report", kTrace, "--from", "3q"},
       "ombrel: error: --from '3q': expected a duration such as 250ns, 3us, 1.5ms or 2s\n"},
      {{"report", kTrace, "--depth", "0"}, "ombrel: error: --depth '0': expected a whole number from 1 to 1048576\n"},
      {{"report", kTrace, "--frobnicate"},
       "ombrel: error: unknown option '--frobnicate': see 'ombrel report --help'\n"},
      {{"export", kTrace, "--format", "png", "-o", "x"},
       "ombrel: error: --format 'png': expected chrome, folded, callgrind, svg or pprof\n"},
      {{"export", kTrace, "--format", "svg"}, "ombrel: error: missing option '--output': see 'ombrel export --help'\n"},
      {{"export", kTrace, "--format", "folded", "-o", "x", "--max-depth", "0"},
       "ombrel: error: --max-depth '0': expected a whole number from 1 to 1048576\n"},
      {{"export", kTrace, "--format", "chrome", "-o", "x", "--max-events", "-1"},
       "ombrel: error: --max-events '-1': expected a whole number\n"},
      {{"export", kTrace, "--format", "chrome", "-o", "x", "--merge-recursion"},
       "ombrel: error: --merge-recursion: chrome keeps every activation; it folds folded, svg and pprof\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = run({.argv = argv});
    SCOPED_TRACE(c.error);
    EXPECT_EQ(result.exit_status, 2);
    // Compares up to the first newline, as more lines may follow the error. With no newline at
    // all, npos + 1 wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), c.error);
  }
  // Without a value the cost per event has to come from the trace, and this one records none. The
  // message names the trace rather than a bad value.
  const auto no_cost = run({.argv = {OMBREL, "report", kTrace, "--compensate"}});
  EXPECT_EQ(no_cost.exit_status, 2);
  EXPECT_EQ(no_cost.err, "ombrel: error: --compensate '" + kTrace +
                             "': the trace records no cost per event; give one as --compensate=NS\n");
}

// "1,234" -> 1234, "812 ns" / "3.214 us" / "1.5 ms" / "1.011 s" -> ns.
double figure(const std::string& cell) {
  // Thousands separators go first, since std::stod would stop at a comma and read "1,234" as 1.
  std::string digits;
  for (char c : cell) {
    if (c != ',') digits += c;
  }
  std::size_t used = 0;
  const double value = std::stod(digits, &used);
  // `used` is the length of the number, and one more skips the space: for "3.214 us" it is 5, so
  // the unit starts at 6. A plain "1234" has nothing after it, and min() keeps the start within
  // the string, where substr() would otherwise throw.
  const std::string unit = digits.substr(std::min(used + 1, digits.size()));
  // Nanoseconds and cells with no unit, such as call counts, both fall through to a factor of 1.
  return value * (unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 1);
}

// The cells of each row of the table under `heading`, split where columns
// are two or more spaces apart.
std::vector<std::vector<std::string>> table_under(const std::string& report, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  // The newline makes the heading match to its end, so one that merely begins with the same words
  // is passed over. A missing heading gives no rows, which callers have to check for themselves.
  const auto at = report.find(heading + "\n");
  if (at == std::string::npos) return rows;
  std::istringstream lines(report.substr(at + heading.size() + 1));
  std::string line;
  std::getline(lines, line);  // column names
  // The table ends at a blank line, at a row starting with "  ...", or at the next heading, which
  // starts with '-' or '='. The test for an empty line comes before line[0] is looked at.
  while (std::getline(lines, line) && !line.empty() && line.rfind("  ...", 0) != 0 && line[0] != '-' &&
         line[0] != '=') {
    std::vector<std::string> cells;
    // Two spaces at least, so that "1.000 us", with its single space, stays one cell.
    const std::regex gap("\\s{2,}");
    // The -1 asks the iterator for the text between the gaps instead of the gaps themselves.
    for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) {
      // An indented row yields an empty piece before its first gap. Keeping it would shift the
      // columns by one against the indexes the tests use.
      if (!it->str().empty()) cells.push_back(*it);
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(ReportCommand, SortOrdersBothTablesByTheChosenColumn) {
  // The two column numbers count cells from 0 in the rows table_under() returns. Calls out have
  // one time column where functions have inclusive and exclusive time, so both of those keys lead
  // to "by time inside" and column 1.
  struct Case {
    const char* key;
    const char* functions;  // the headings
    const char* call_outs;
    size_t function_column, call_out_column;
  };
  const Case cases[] = {
      {"calls", "functions by calls", "by calls", 0, 0},
      {"inclusive", "functions by inclusive time", "by time inside", 2, 1},
      {"exclusive", "functions by exclusive time", "by time inside", 1, 1},
      {"average", "functions by average time", "by average time inside", 3, 2},
      {"maximum", "functions by maximum time", "by maximum time inside", 5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto result = run({.argv = {OMBREL, "report", kTrace, "--sort", c.key, "--top", "0", "--tree-depth", "0"}});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    const auto functions = table_under(result.out, std::string("== all threads: ") + c.functions);
    const auto call_outs =
        table_under(result.out, std::string("== all threads: calls out of instrumented code ") + c.call_outs);
    // A heading that is not found gives an empty table, and the ordering loop below would then
    // pass without comparing anything.
    ASSERT_GT(functions.size(), 5u) << result.out;
    ASSERT_GT(call_outs.size(), 5u) << result.out;
    for (const auto* rows : {&functions, &call_outs}) {
      // The address tells which table `rows` points at, and so which column number applies.
      const size_t column = rows == &functions ? c.function_column : c.call_out_column;
      for (size_t i = 1; i < rows->size(); ++i) {
        // figure() brings the units together: "812 ns" and "3.214 us" compare as 812 and 3214.
        // Equal neighbours are allowed, and at() throws if a row has fewer cells than expected.
        EXPECT_GE(figure((*rows)[i - 1].at(column)), figure((*rows)[i].at(column))) << "row " << i;
      }
    }
    // The tables of the single threads have to follow the same key; their headings begin with "--
    // " instead of "== ".
    EXPECT_NE(result.out.find(std::string("\n-- ") + c.functions + "\n"), std::string::npos);
  }
  // The orders differ: a table sorted by calls is not the one sorted by time.
  const auto by_calls = run({.argv = {OMBREL, "report", kTrace, "--sort", "calls", "--tree-depth", "0"}}).out;
  // With no --sort the functions come by exclusive time, as the heading looked up below shows.
  const auto by_time = run({.argv = {OMBREL, "report", kTrace, "--tree-depth", "0"}}).out;
  EXPECT_NE(table_under(by_calls, "== all threads: functions by calls"),
            table_under(by_time, "== all threads: functions by exclusive time"));
}

TEST(ReportCommand, AThreadChoiceThatMatchesNothingIsAnErrorNamingTheThreads) {
  // report and export have to refuse the choice in the same words. export needs its format and
  // output as well, or it would fail on a missing option before reaching the thread filter.
  for (const std::string command : {"report", "export"}) {
    SCOPED_TRACE(command);
    TemporaryFolder folder;
    // "main" does exist: one name that matches does not excuse another that matches nothing.
    std::vector<std::string> argv = {OMBREL, command, kTrace, "--thread", "main", "--thread", "Thread_no_9"};
    if (command == "export") argv.insert(argv.end(), {"--format", "folded", "-o", folder.file("out.folded")});
    const auto result = run({.argv = argv});
    EXPECT_EQ(result.exit_status, 2) << result.describe();
    EXPECT_EQ(result.out, "");
    // After any warning about the fixture's modules, one error line, the last.
    const auto at = result.err.find("ombrel: error: ");
    ASSERT_NE(at, std::string::npos) << result.err;
    const std::string error = result.err.substr(at);
    EXPECT_EQ(error.rfind("ombrel: error: --thread 'Thread_no_9': no thread has this name or id; the trace has ", 0), 0u)
        << error;
    EXPECT_NE(error.find("main"), std::string::npos) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1);
    // The error comes before any output file is created. For report this holds anyway, as it was
    // given no file.
    EXPECT_FALSE(std::filesystem::exists(folder.file("out.folded")));
  }
  const auto one = run({.argv = {OMBREL, "report", kTrace, "--thread", "main", "--tree-depth", "0"}});
  ASSERT_EQ(one.exit_status, 0) << one.describe();
  EXPECT_NE(one.out.find(": 1 threads, "), std::string::npos) << one.out;
  EXPECT_NE(one.out.find("\n== thread main "), std::string::npos);
}

// The shared options in a command's table beside the command's own: each
// repeats, takes its value inline or from the next argument, leaves the
// command's arguments alone, and a bad value is worded the tool's way.
TEST(CommonOptions, ACommandsTableReadsTheSharedOptionsBesideItsOwn) {
  namespace profile = ombrel::profile;
  namespace options = ombrel::options;
  struct Parsed {
    profile::CommonOptions common;
    std::string trace;
    uint64_t top = 0;
  };
  // Builds a table the way a command does: its own options first, then the shared ones, then the
  // parse. Errors leave it as exceptions.
  const auto parse = [](const std::vector<std::string>& arguments) {
    // On the heap, because the table stores to the members while it parses and the result then
    // leaves the lambda. The struct keeps its address while its owner is handed back.
    auto parsed = std::make_unique<Parsed>();
    CLI::App table;
    options::prepare(table, "test");
    options::positional(table, "TRACE", parsed->trace, "the trace");
    profile::add_common_options(table, parsed->common);
    // The callback captures the local pointer by reference. That holds because it runs inside
    // options::parse(), before `parsed` is returned.
    options::converted(table, "--top", "N", "rows", [&parsed](const std::string& text) {
      parsed->top = options::whole_number("--top", text, 0, UINT32_MAX);
    });
    options::parse(table, arguments);
    return parsed;
  };
  // A bare --compensate leaves the next argument to the command; the last
  // --compensate given is the one that counts.
  const auto parsed = parse({"--thread", "main", "--from", "1ms", "--compensate", "A.trace", "--thread", "2",
                             "--compensate=5", "--top", "3"});
  // Repeated --thread options add up in the order given, while --compensate, given twice, ends as
  // the later 5. The bare one did not swallow "A.trace", which is still the positional argument.
  EXPECT_EQ(parsed->common.build.filters.threads, (std::vector<std::string>{"main", "2"}));
  EXPECT_EQ(parsed->common.build.filters.from_ns, 1'000'000u);
  EXPECT_TRUE(parsed->common.compensate);
  EXPECT_EQ(parsed->common.overhead, 5.0);
  EXPECT_EQ(parsed->trace, "A.trace");
  EXPECT_EQ(parsed->top, 3u);

  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // In the last case both values are valid by themselves and --to comes first, so the window can
  // be judged only once both are known. The message names --from and prints it in the report's
  // form, "2.000 us".
  const Case cases[] = {
      {{"A.trace", "--from", "3q"}, "--from '3q': expected a duration such as 250ns, 3us, 1.5ms or 2s"},
      {{"A.trace", "--depth"}, "option '--depth': needs a value, N"},
      {{"A.trace", "--to", "1us", "--from", "2us"}, "--from '2.000 us': the window ends before it starts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      parse(c.arguments);
      ADD_FAILURE() << "accepted";
    } catch (const options::OptionError& error) {
      // c.error is a std::string, so the texts are compared and not the pointers.
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

TEST(ExportCommand, EveryFormatOfARealTraceOpensInItsReader) {
  TemporaryFolder folder;
  // All five formats read the same trace, and each output goes to its own file in one folder.
  for (const std::string format : {"chrome", "folded", "callgrind", "svg", "pprof"}) {
    SCOPED_TRACE(format);
    const std::string path = folder.file("out." + format);
    const auto result = run({.argv = {OMBREL, "export", kTrace, "--format", format, "-o", path}});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    ASSERT_TRUE(std::filesystem::exists(path));
    if (format == "chrome") {
      const auto json = profile_testing::Json::parse(testing_support::read_file(path));
      // One slice per frame: about half the 32,760 events open one.
      EXPECT_GT(json["traceEvents"].items.size(), 16000u);
      // Each in the recorded process.
      const auto recorded = ombrel::profile::TraceInput::open(kTrace)->summary();
      // A recording without a process id would let the loop below pass by comparing zero with
      // zero. The id is read from the trace in process, independently of the exporter under test.
      ASSERT_NE(recorded.pid, 0u);
      for (const auto& event : json["traceEvents"].items) ASSERT_EQ(event["pid"].number, recorded.pid);
    } else if (format == "svg") {
      // --noout makes xmllint parse the file without printing it; the status tells whether it is
      // well-formed XML.
      EXPECT_EQ(run({.argv = {XMLLINT, "--noout", path}}).exit_status, 0);
    } else if (format == "callgrind") {
      // The whole and one part per thread, each named on its own line.
      const auto parts = wrote_files(result.out);
      // Five files are the whole and one for each of the fixture's four threads. A part puts the
      // thread's name in front of the file name: main.out.callgrind beside out.callgrind.
      EXPECT_EQ(parts.size(), 5u) << result.out;
      for (const std::string& part : {path, folder.file("main.out.callgrind"), folder.file("Thread_no_1.out.callgrind"),
                                      folder.file("Thread_no_2.out.callgrind")}) {
        EXPECT_NE(std::find(parts.begin(), parts.end(), part), parts.end()) << part << " in\n" << result.out;
      }
      // The reader is run on the files the tool says it wrote, so a file that is named but absent
      // fails here too.
      for (const std::string& part : parts) {
        const auto read = run({.argv = {CALLGRIND_ANNOTATE, part}});
        EXPECT_EQ(read.exit_status, 0) << read.describe();
      }
    } else if (format == "pprof") {
      const auto read = read_pprof(path, folder);
      EXPECT_EQ(read.exit_status, 0) << read.describe();
      EXPECT_NE(read.out.find("thread:[main]"), std::string::npos);
      EXPECT_NE(read.out.find("thread:[Thread_no_1]"), std::string::npos);
    } else {
      // A folded line starts with its thread, so "main;" shows that the main thread has at least
      // one stack.
      EXPECT_NE(testing_support::read_file(path).find("main;"), std::string::npos);
    }
  }
  // Nothing but the exports themselves: no temporary file survives.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

// What -o names keeps what it is: a regular file is replaced whole and keeps
// its mode, a FIFO or device is written in place and stays one, standard
// output takes the export, a folder is refused; every write error is one.
TEST(ExportCommand, TheOutputPathKeepsWhatItIs) {
  TemporaryFolder folder;
  const std::string trace = folder.file("program.trace");
  testing_support::write_file(
      trace, profile_testing::ProgramTrace{std::string(MODULES) + "/program", std::string(MODULES) + "/libhelper.so"}
                 .bytes());
  // An ordinary export to a regular file gives the bytes that the other kinds of output are
  // compared with.
  const std::string reference = folder.file("reference.folded");
  ASSERT_EQ(run({.argv = {OMBREL, "export", trace, "--format", "folded", "-o", reference}}).exit_status, 0);
  const std::string expected = testing_support::read_file(reference);
  ASSERT_NE(expected.find("Thread_no_1;"), std::string::npos);
  // lstat() looks at the path itself, so a link reports "link" whatever it points to. A regular
  // file's mode is printed in decimal, 0600 as "384"; the expected texts use the same
  // std::to_string and agree.
  auto type_of = [](const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::string("missing");
    if (S_ISREG(st.st_mode)) return "regular " + std::to_string(st.st_mode & 07777);
    if (S_ISFIFO(st.st_mode)) return std::string("fifo");
    if (S_ISCHR(st.st_mode)) return std::string("character device");
    if (S_ISDIR(st.st_mode)) return std::string("folder");
    if (S_ISLNK(st.st_mode)) return std::string("link");
    return std::string("other");
  };
  // `prepare` runs just before the export, and `type_after` is what the path must be afterwards.
  // An ASSERT inside `prepare` leaves just that lambda, so the case would still go on to the
  // export.
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> prepare;
    int status;
    std::string error;  // the whole standard error
    std::string type_after;
  };
  const std::string regular = folder.file("private.folded"), fifo = folder.file("pipe"), dir = folder.file("dir");
  const std::string link = folder.file("link.folded"), linked = folder.file("linked.folded");
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The tool
  // inherits it: with 022, a new file is expected to have 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  // The full device, as a node of our own where we may make one: a fault
  // that replaced it should not take the machine's /dev/full with it.
  std::string full = folder.file("full");
  // Character device 1, 7 is Linux's /dev/full, where a write fails with "No space left on
  // device". Opening it matters as well as making it, since a file system mounted without devices
  // lets the node exist but not be opened.
  const int usable = mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0 ? open(full.c_str(), O_WRONLY) : -1;
  if (usable >= 0) {
    close(usable);
  } else {
    std::filesystem::remove(full);  // a folder mounted without devices
    full = "/dev/full";
  }
  // The lambdas refer to the path strings above by reference; those live until the end of the
  // test, past the last call. Status 5 stands for a file that cannot be written.
  const Case cases[] = {
      {"a 0600 file", regular,
       [&] {
         testing_support::write_file(regular, "old\n");
         chmod(regular.c_str(), 0600);
       },
       0, "", "regular " + std::to_string(0600)},
      {"a new file", folder.file("new.folded"), [] {}, 0, "", "regular " + std::to_string(0666 & ~mask)},
      {"a link to a file", link,
       [&] {
         testing_support::write_file(linked, "old\n");
         chmod(linked.c_str(), 0640);
         ASSERT_EQ(symlink(linked.c_str(), link.c_str()), 0);
       },
       0, "", "link"},
      {"a FIFO", fifo, [&] { ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0); }, 0, "", "fifo"},
      {"the full device", full, [] {}, 5, "ombrel: error: cannot write '" + full + "': No space left on device\n",
       "character device"},
      {"a folder", dir, [&] { std::filesystem::create_directory(dir); }, 5,
       "ombrel: error: cannot write '" + dir + "': it is a folder; name a file to write\n", "folder"},
      {"standard output", "-", [] {}, 0, "", ""},
  };
  // A vector, so that the case that needs another user can be added when there is one to use.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Another user's link in a sticky shared folder, pointing at our file:
  // refused, the file untouched. Needs root to plant it.
  const std::string shared = folder.file("shared"), planted = shared + "/planted", victim = folder.file("victim");
  if (const auto other = testing_support::unprivileged_uid()) {
    // `uid` is captured by value because `other` is gone after this if, while the lambda runs in
    // the loop further down.
    all.push_back({"another user's link in a shared folder", planted,
                   [&, uid = *other] {
                     std::filesystem::create_directory(shared);
                     // Mode 01777 is that of /tmp: anyone may create entries, and the sticky bit
                     // keeps users from removing each other's.
                     chmod(shared.c_str(), 01777);
                     testing_support::write_file(victim, "precious\n");
                     ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
                     // lchown() gives away the link itself; chown() would follow it and change the
                     // owner of the victim file.
                     ASSERT_EQ(lchown(planted.c_str(), uid, uid), 0);
                   },
                   5,
                   "ombrel: error: cannot write '" + planted +
                       "': it is another user's link in a shared folder; name the file it points to\n",
                   "link"});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // A FIFO's reader runs beside the export, as a viewer reading it would.
    std::string from_fifo;
    std::thread reader;
    // Opening a FIFO for writing blocks until something opens it for reading, so the reader has to
    // be started before the export or run() would wait for ever.
    if (c.path == fifo) reader = std::thread([&] { from_fifo = testing_support::read_file(fifo); });
    const auto result = run({.argv = {OMBREL, "export", trace, "--format", "folded", "-o", c.path}});
    // The join makes from_fifo complete before it is compared. In the other cases the thread was
    // never started and is not joinable.
    if (reader.joinable()) reader.join();
    EXPECT_EQ(result.exit_status, c.status) << result.describe();
    EXPECT_EQ(result.err, c.error);
    if (c.path != "-") {
      EXPECT_EQ(type_of(c.path), c.type_after);
    }
    // The refused cases have no output to compare; what they must leave alone is checked after the
    // loop.
    if (c.status != 0) continue;
    if (c.path == "-") {
      // An exact match, so no "wrote" line may be mixed into an export that goes to standard
      // output.
      EXPECT_EQ(result.out, expected);
    } else if (c.path == fifo) {
      EXPECT_EQ(from_fifo, expected);
    } else {
      // Reading follows a link, so for the link case this sees the file it points to.
      EXPECT_EQ(testing_support::read_file(c.path), expected);
      EXPECT_EQ(result.out, "wrote " + c.path + "\n");
    }
  }
  // The link case wrote through to its target: new contents, with the mode 0640 it had before.
  EXPECT_EQ(type_of(linked), "regular " + std::to_string(0640));
  EXPECT_EQ(testing_support::read_file(linked), expected);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // The victim exists only when the case with another user's link ran. Its old contents show that
  // the refusal came before any write through the link.
  if (std::filesystem::exists(victim)) {
    EXPECT_EQ(testing_support::read_file(victim), "precious\n");
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

// A trace built at test time whose modules are files of this build: every
// format names the threads after their routines and the frames after the
// program's symbols.
// A chrome export stays within --max-events slices by leaving out the
// shortest, and says so in the file and on standard error.
TEST(ExportCommand, ChromeKeepsTheLongestSlicesWithinTheBoundAndSaysWhatItLeftOut) {
  TemporaryFolder folder;
  // `bounded` says whether slices must have been left out, and `at_most` is the limit on those
  // that remain.
  struct Case {
    std::vector<std::string> options;
    bool bounded;
    uint64_t at_most;
  };
  const Case cases[] = {
      {{}, false, UINT64_MAX},  // the default bound is far above the fixture's 16,000 slices
      {{"--max-events", "0"}, false, UINT64_MAX},
      {{"--max-events", "2000"}, true, 2000},
      {{"--max-events", "5", "--thread", "main"}, true, 5},
      {{"--max-events", "100000", "--min-duration", "1ms"}, false, UINT64_MAX},  // the user's own bound holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    const std::string path = folder.file("timeline.json");
    std::vector<std::string> argv = {OMBREL, "export", kTrace, "-f", "chrome", "-o", path};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto result = run({.argv = argv});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    const auto json = profile_testing::Json::parse(testing_support::read_file(path));
    size_t slices = 0;
    // The comparison adds 1 for each event of phase "X", a slice with a start and a length.
    // Others, such as the ones that name threads, do not count towards the bound.
    for (const auto& event : json["traceEvents"].items) slices += event["ph"].text == "X";
    const auto& other = json["otherData"];
    // The entry is there exactly when something was left out, so a reader can tell a complete file
    // from a shortened one.
    EXPECT_EQ(other.has("left_out"), c.bounded);
    if (!c.bounded) {
      EXPECT_EQ(result.err, "");
      continue;
    }
    // At most, not exactly: the cut is by duration, so slices of equal length go together and the
    // count can land below the bound.
    EXPECT_LE(slices, c.at_most);
    EXPECT_GT(slices, 0u);
    // Group 1 is the number left out, group 2 the duration they are shorter than and group 3 the
    // total. regex_match needs the whole text to fit, not a part of it.
    const std::regex said(R"(the ([0-9,]+) slices shorter than ([0-9.]+ [mun]?s) \(of ([0-9,]+)\), to stay within [0-9,]+ slices, which browser viewers open; --max-events 0 writes every slice)");
    std::smatch m;
    const std::string left_out = other["left_out"].text;
    ASSERT_TRUE(std::regex_match(left_out, m, said)) << left_out;
    const auto number = [](std::string text) {
      text.erase(std::remove(text.begin(), text.end(), ','), text.end());
      return std::stoull(text);
    };
    // The sentence is checked against the file: with 14,380 of 16,380 left out, exactly 2,000
    // slices must have been counted.
    EXPECT_EQ(number(m[3]) - number(m[1]), slices) << left_out;
    // Standard error repeats the file's own text word for word, and the status is still 0: leaving
    // slices out is a note, not an error.
    EXPECT_EQ(result.err, "ombrel: note: " + path + " leaves out " + left_out + "\n");
  }
}

// Standard output on the full device: every command that prints says so in
// one line and fails (status 5, as for any file it cannot write), rather
// than leaving a cut-off text and status 0.
TEST(PrintingCommands, AFailedWriteToStandardOutputIsOneErrorLineAndTheFailureStatus) {
  TemporaryFolder folder;
  const std::string written = folder.file("stacks.folded");
  // Printed text is reported under the name 'standard output', while an export sent to "-" is
  // reported under the '-' it was given.
  const std::string full = "ombrel: error: cannot write 'standard output': No space left on device\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The report cut to a few rows is a case of its own: a short text can sit in a buffer until the
  // last flush, so the write may fail only as the program ends.
  const Case cases[] = {
      {{"dump", kTrace}, full},
      {{"report", kTrace}, full},
      {{"report", kTrace, "--top", "1", "--tree-depth", "0", "--no-all-threads"}, full},
      {{"replay", kTrace}, full},
      {{"diff", kTrace, kTrace}, full},
      {{"info", kTrace}, full},
      {{"export", kTrace, "-f", "folded", "-o", "-"}, "ombrel: error: cannot write '-': No space left on device\n"},
      {{"export", kTrace, "-f", "chrome", "-o", "-"}, "ombrel: error: cannot write '-': No space left on device\n"},
      // The file is whole; only the line that says so could not be written.
      {{"export", kTrace, "-f", "folded", "-o", written}, full},
      {{"export", kTrace, "-f", "chrome", "-o", written}, full},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto result = run({.argv = argv, .stdout_mode = testing_support::StdoutMode::DevFull});
    // Exited, as opposed to killed by a signal; the status below means something only then.
    EXPECT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_status, 5) << result.describe();  // could not do the work
    EXPECT_EQ(result.err, c.error);
  }
}

TEST(ExportCommand, EveryFormatNamesThreadsAndFramesFromTheModules) {
  TemporaryFolder folder;
  const std::string trace = folder.file("program.trace");
  testing_support::write_file(
      trace, profile_testing::ProgramTrace{std::string(MODULES) + "/program", std::string(MODULES) + "/libhelper.so"}
                 .bytes());
  struct Case {
    std::string format;
    std::vector<std::string> shown;  // in the file, or in what its reader prints
  };
  // The formats agree on one recording: chrome, in microseconds, shows two sort_step slices of
  // 0.500, and folded adds them up to 1000 ns. Thread_no_1 appears twice in a folded line, once as
  // the thread and once as its outermost function.
  const Case cases[] = {
      {"folded", {"Thread_no_1;Thread_no_1;sort_step 1000\n", "Thread_no_2;Thread_no_2;write_block;helper_work 500\n"}},
      // Whole slices: one tick per ns from the recording's start, so each
      // time is known to the nanosecond.
      {"chrome",
       {"\"name\":\"Thread_no_1\"",
        "{\"ph\":\"X\",\"name\":\"sort_step\",\"cat\":\"function\",\"ts\":1.100,\"dur\":0.500,\"pid\":777,\"tid\":778}",
        "{\"ph\":\"X\",\"name\":\"sort_step\",\"cat\":\"function\",\"ts\":1.700,\"dur\":0.500,\"pid\":777,\"tid\":778}",
        "\"cat\":\"call-out\",\"ts\":1.300,\"dur\":0.500,\"pid\":777,\"tid\":779}",
        "\"cat\":\"function\",\"ts\":1.000,\"dur\":2.000,\"pid\":777,\"tid\":778}"}},
      {"svg", {"Thread_no_2", "write_block"}},
      {"callgrind", {"sort_step", "helper_work"}},
      {"pprof", {"thread:[Thread_no_1]", "thread:[Thread_no_2]", "sort_step", "helper_work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string path = folder.file("out." + c.format);
    const auto result = run({.argv = {OMBREL, "export", trace, "--format", c.format, "-o", path}});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    // All modules are files of this build, so there is no warning about one that was not found.
    EXPECT_EQ(result.err, "");
    // Starts as the file's own text. For callgrind the reader's output is added to it, and for
    // pprof it is replaced, as that file is binary.
    std::string shown = testing_support::read_file(path);
    if (c.format == "callgrind") {
      const auto parts = wrote_files(result.out);
      // Compared in order: the whole first, then the threads with main in front.
      EXPECT_EQ(parts, (std::vector<std::string>{path, folder.file("main.out.callgrind"), folder.file("Thread_no_1.out.callgrind"),
                                                 folder.file("Thread_no_2.out.callgrind")}));
      for (const std::string& part : parts) {
        const auto read = run({.argv = {CALLGRIND_ANNOTATE, "--inclusive=yes", part}});
        EXPECT_EQ(read.exit_status, 0) << read.describe();
        // The parts' text is added, but not that of the whole, which is already in `shown` as
        // written.
        if (part != path) shown += read.out;
      }
    } else if (c.format == "pprof") {
      const auto read = read_pprof(path, folder);
      EXPECT_EQ(read.exit_status, 0) << read.describe();
      shown = read.out;
    }
    for (const auto& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << " in\n" << shown;
  }
}

TEST(FunctionFilters, ThroughReportAndEveryKindOfExportAndWithTheThreadFilter) {
  TemporaryFolder folder;
  const std::string trace = folder.file("program.trace");
  testing_support::write_file(
      trace, profile_testing::ProgramTrace{std::string(MODULES) + "/program", std::string(MODULES) + "/libhelper.so"}
                 .bytes());
  const std::string out = folder.file("out");
  // An `absent` text matters as much as a shown one, as it proves that the filter removed
  // something. Those ending in "cat" match slices and not the entry that names the thread, which
  // stays.
  struct Case {
    std::vector<std::string> arguments;  // after the trace
    std::vector<std::string> shown, absent;  // in standard output, or in the file an export wrote
  };
  // Hiding write_block moves its own time to its caller: Thread_no_2 has 2.500 us exclusive of
  // 3.000 us inclusive, and helper_work keeps the other 0.500 directly below it. Choosing
  // sort_step also drops the threads that have no frame left.
  const Case cases[] = {
      {{"report", "--function", "^sort_step$"},
       {"filters: function /^sort_step$/\n", ": 1 threads, ", "== thread Thread_no_1 ", "  sort_step  program.S:"},
       {"== thread main", "Thread_no_2"}},
      {{"report", "--hide", "write_block", "--tree-depth", "3"},
       {"filters: hiding /write_block/\n", "      2.500 us      3.000 us    3.000 us", "    helper_work\n"},
       {"write_block  program.S"}},
      {{"export", "--format", "folded", "-o", out, "--hide", "write_block"},
       {"Thread_no_2;Thread_no_2;helper_work 500\n", "Thread_no_2;Thread_no_2 2500\n"},
       {"write_block"}},
      {{"export", "--format", "chrome", "-o", out, "--function", "sort_step|helper"},
       {"\"name\":\"sort_step\"", "\"name\":\"helper_work\""},
       {"\"name\":\"Thread_no_1\",\"cat\"", "\"name\":\"main\",\"cat\""}},
      {{"diff", "--function", "^sort_step$"},
       {"filters: function /^sort_step$/\n", "  sort_step\n"},
       {"  main\n", "helper_work"}},
      {{"diff", "--hide", "write_block"}, {"filters: hiding /write_block/\n", "  helper_work\n"}, {"  write_block\n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OMBREL, c.arguments[0], trace};
    // diff needs two traces; with the same one on both sides the heading and the names are still
    // printed.
    if (c.arguments[0] == "diff") argv.push_back(trace);
    argv.insert(argv.end(), c.arguments.begin() + 1, c.arguments.end());
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const auto result = run({.argv = argv});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    const std::string shown = c.arguments[0] == "export" ? testing_support::read_file(out) : result.out;
    for (const auto& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << " in\n" << shown;
    for (const auto& text : c.absent) EXPECT_EQ(shown.find(text), std::string::npos) << text << " in\n" << shown;
  }
  // A thread filter chooses by name, by the name without "#2" or by id, and
  // one that chooses nothing is an error like a --function that matches nothing.
  for (const std::string thread : {"Thread_no_2", "779"}) {
    // 779 is the id of Thread_no_2, so both choices leave the same single thread.
    const auto chosen = run({.argv = {OMBREL, "report", trace, "--thread", thread}});
    EXPECT_EQ(chosen.exit_status, 0) << chosen.describe();
    EXPECT_NE(chosen.out.find(": 1 threads, "), std::string::npos) << chosen.out;
  }
  const auto nobody = run({.argv = {OMBREL, "report", trace, "--thread", "main", "--thread", "Thread_no_9"}});
  EXPECT_EQ(nobody.exit_status, 2);
  EXPECT_EQ(nobody.err.rfind("ombrel: error: --thread 'Thread_no_9': no thread has this name or id; the trace has ", 0),
            0u)
      << nobody.err;
  EXPECT_NE(nobody.err.find("Thread_no_2"), std::string::npos) << nobody.err;
  const auto bad = run({.argv = {OMBREL, "report", trace, "--function", "(unclosed"}});
  EXPECT_EQ(bad.exit_status, 2);
  // Only the start is compared, since the text after the colon is the reason given for rejecting
  // the pattern.
  EXPECT_EQ(bad.err.rfind("ombrel: error: --function '(unclosed': not a valid regular expression: ", 0), 0u) << bad.err;
  // The pattern is valid but matches no frame. That is a usage error too, and no file may be left
  // behind.
  const auto none = run({.argv = {OMBREL, "export", trace, "--format", "svg", "-o", out + ".svg", "--function", "zzz"}});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_EQ(none.err, "ombrel: error: --function 'zzz': matches no frame of the trace\n");
  EXPECT_FALSE(std::filesystem::exists(out + ".svg"));
}

// With more than one job the modules' tables are read while the trace is,
// and the builder names threads and classifies calls out meanwhile: every
// command's output, warnings, errors and files are still one job's, on a
// trace whose modules are all found, one whose modules are all missing and
// one whose library alone is missing.
TEST(Jobs, EveryCommandGivesWhatOneJobGives) {
  TemporaryFolder folder;
  const std::string unnamed = folder.file("unnamed.trace");
  // The same bytes in another folder: from there the three modules are not found, and threads are
  // shown by address instead of by name.
  std::filesystem::copy_file(kTrace, unnamed);
  const std::string built = folder.file("program.trace");
  // The folder "gone" is never created, so the helper library is missing while the program is
  // found.
  testing_support::write_file(
      built, profile_testing::ProgramTrace{std::string(MODULES) + "/program", folder.file("gone/libhelper.so")}.bytes());
  // A folder of their own for the exports, so that listing it gives what one run wrote and not the
  // traces.
  const std::string exports = folder.file("exports");
  std::filesystem::create_directory(exports);
  const std::string out = exports + "/out";
  struct Trace {
    std::string path;
    std::string reported;  // in its report
    size_t warnings;       // lines, one per module not found
  };
  const Trace traces[] = {{kTrace, "== thread Thread_no_1 ", 0}, {unnamed, "== thread 0x", 3}, {built, "  sort_step  ", 1}};
  // The word TRACE stands for the path of the trace under test, which gives diff its second
  // argument. The first list is the plain report, which the loop also uses to check that each
  // trace is what it claims to be.
  const std::vector<std::vector<std::string>> commands = {
      {"report"},
      {"report", "--function", "^Thread_no_|sort", "--tree-depth", "4"},
      {"report", "--thread", "Thread_no_1", "--hide", "sort"},
      {"export", "--format", "chrome", "-o", out},
      {"export", "--format", "chrome", "-o", out, "--function", "^Thread_no_|sort"},
      {"export", "--format", "folded", "-o", out},
      {"export", "--format", "callgrind", "-o", out},
      {"export", "--format", "svg", "-o", out},
      {"export", "--format", "pprof", "-o", out},
      {"replay", "--thread", "Thread_no_1"},
      {"diff", "TRACE"},
  };
  struct Outcome {
    int exit_status;
    std::string out, err;
    std::map<std::string, std::string> files;  // what it wrote, by name
    bool operator==(const Outcome&) const = default;
  };
  const auto outcome = [&](const std::string& trace, const std::vector<std::string>& command, const std::string& jobs) {
    std::vector<std::string> argv = {OMBREL, command[0], trace};
    for (size_t i = 1; i < command.size(); ++i) argv.push_back(command[i] == "TRACE" ? trace : command[i]);
    argv.insert(argv.end(), {"--jobs", jobs});
    const auto result = run({.argv = argv});
    // A run killed by a signal is recorded as a negative number, which no exit status can equal.
    Outcome o{result.exited ? result.exit_status : -result.signal, result.out, result.err, {}};
    for (const auto& entry : std::filesystem::directory_iterator(exports)) {
      o.files[entry.path().filename().string()] = testing_support::read_file(entry.path().string());
      // Removed once read, so the next run starts from an empty folder and cannot pass with an
      // earlier run's file.
      std::filesystem::remove(entry.path());
    }
    return o;
  };
  for (const auto& trace : traces) {
    for (const auto& command : commands) {
      std::string label = trace.path + ":";
      for (const auto& word : command) label += " " + word;
      SCOPED_TRACE(label);
      // The single-job run is the reference for the others. On the trace without names, choices by
      // name can fail, and then the errors have to be equal too.
      const Outcome one = outcome(trace.path, command, "1");
      if (command == commands[0]) {
        ASSERT_EQ(one.exit_status, 0) << one.err;
        EXPECT_NE(one.out.find(trace.reported), std::string::npos) << one.out;
        EXPECT_EQ(std::count(one.err.begin(), one.err.end(), '\n'), static_cast<long>(trace.warnings)) << one.err;
        // Both sides are booleans: there is a module warning at the start of standard error
        // exactly when the trace is meant to have some.
        EXPECT_EQ(one.err.find("ombrel: warning: module ") == 0, trace.warnings > 0) << one.err;
      }
      // Two empty sets of files would compare equal, so a successful export has to have written at
      // least one.
      if (command[0] == "export" && one.exit_status == 0) {
        EXPECT_FALSE(one.files.empty());
      }
      for (const std::string jobs : {"2", "4", "0"}) {
        SCOPED_TRACE("--jobs " + jobs);
        const Outcome many = outcome(trace.path, command, jobs);
        EXPECT_EQ(many.exit_status, one.exit_status);
        EXPECT_EQ(many.err, one.err);
        // A comparison inside EXPECT_TRUE, so that a failure prints the two outputs one after the
        // other under their job counts.
        EXPECT_TRUE(many.out == one.out) << "--jobs 1:\n" << one.out << "\n--jobs " << jobs << ":\n" << many.out;
        EXPECT_TRUE(many.files == one.files);
      }
    }
  }
}

TEST(DamagedTraces, EachIsOneClearErrorAndNoFileWritten) {
  TemporaryFolder folder;
  const std::string good = testing_support::read_file(kTrace);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  // All four have to fail before any output is opened. The last keeps the first 200 bytes of a
  // good trace, so it passes for one at first and then ends early.
  const Case cases[] = {
      {"empty", ""},
      {"not a trace", "hello, world\n"},
      {"bad magic", bad_magic},
      {"header only", good.substr(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = folder.file("damaged.trace");
    testing_support::write_file(trace, c.bytes);
    const std::string out = folder.file("out.svg");
    const auto result = run({.argv = {OMBREL, "export", trace, "--format", "svg", "-o", out}});
    // Status 3 is a trace that cannot be read, apart from 2 for bad usage and 5 for output that
    // cannot be written.
    EXPECT_EQ(result.exit_status, 3) << result.describe();
    EXPECT_EQ(result.err.rfind("ombrel: error: cannot read trace '" + trace + "': ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A trace cut short while it was recorded: every command that reads it
// reads the events before the cut, says the trace is incomplete where it
// prints a summary, and fails with one line naming the cut. Thread_no_2's
// chunk is cut after its first three events.
TEST(CutShortTraces, EveryReadingCommandReadsTheEventsBeforeTheCutAndFailsWithOneLine) {
  TemporaryFolder folder;
  const std::string program = std::string(MODULES) + "/program", helper = std::string(MODULES) + "/libhelper.so";
  const std::string whole = profile_testing::ProgramTrace{program, helper}.bytes();
  // Thread_no_2's chunk is the last: its header, two function defines and a pair define, then its events.
  const std::uint64_t cut = whole.size() - 65536 + 64 + 16 + 16 + 28 + 3 * 4;
  // `cut` keeps 64 + 16 + 16 + 28 + 3 * 4 = 136 bytes of the last 65536-byte chunk: the header,
  // the three defines and three events of 4 bytes. A change to the layout of the built trace has
  // to be followed in that sum.
  const std::string trace = folder.file("cut.trace"), good = folder.file("whole.trace");
  testing_support::write_file(trace, whole.substr(0, cut));
  testing_support::write_file(good, whole);
  // This is the whole of standard error for all the commands, with the exact offset of the cut, so
  // neither a second line nor a warning may appear.
  const std::string line = "ombrel: error: cannot read trace '" + trace + "': cut short at offset " + std::to_string(cut) +
                           " (the file ends inside a chunk); only the events recorded before it were read\n";
  const std::string exported = folder.file("out.folded");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::vector<std::string> printed;  // each in standard output
  };
  // The counts fit together: 13 events in all, 3 for thread 779 up to the cut and 6 for thread
  // 778, which leaves 4 for the main thread. For diff the first trace is whole, and the one cut
  // short still sets the status.
  const Case cases[] = {
      {{"info", trace}, 3, {"complete:    no, the trace is incomplete: cut short at offset", "events:      13\n"}},
      {{"dump", trace}, 3, {"(tid 779, worker): 3 events\n", "(tid 778, worker): 6 events\n"}},
      {{"check", trace}, 3, {"(tid 779) worker: 3 events up to the cut, 3 open at the end", "note: the trace is incomplete",
                             "violations: 0\n"}},
      {{"report", trace}, 3, {"note: the trace is incomplete: cut short at offset", "write_block", "sort_step"}},
      {{"report", trace, "--jobs", "4"}, 3, {"note: the trace is incomplete: cut short at offset", "write_block"}},
      {{"replay", trace}, 3, {"write_block", "sort_step"}},
      {{"export", trace, "--format", "folded", "-o", exported}, 3, {"wrote " + exported}},
      {{"diff", good, trace}, 3, {"write_block"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    SCOPED_TRACE(c.argv[0] + (c.argv.size() > 2 ? " " + c.argv[2] : ""));
    const auto result = run({.argv = argv});
    // The status says failure although the output below was produced, so a script can tell a
    // partial result from a whole one.
    EXPECT_EQ(result.exit_status, c.status) << result.describe();
    EXPECT_EQ(result.err, line);
    for (const auto& text : c.printed) EXPECT_NE(result.out.find(text), std::string::npos) << text << " in\n" << result.out;
  }
  // The export holds the events before the cut: Thread_no_2 inside write_block.
  EXPECT_NE(testing_support::read_file(exported).find("write_block"), std::string::npos);
  // One job or four, the same report.
  const auto one = run({.argv = {OMBREL, "report", trace, "--jobs", "1"}});
  // The reports have to agree to the byte, so events before the cut are neither lost nor reordered
  // when several jobs read the trace.
  const auto four = run({.argv = {OMBREL, "report", trace, "--jobs", "4"}});
  EXPECT_EQ(one.out, four.out);
}

// Bytes of the real trace changed at random, read in process: the reader
// and the builder either throw the tool's error or produce a profile whose
// time adds up; anything else (a crash, another exception) fails the test.
TEST(DamagedTraces, RandomByteChangesNeverCrashTheReaderOrBuilder) {
  TemporaryFolder folder;
  const std::string good = testing_support::read_file(kTrace);
  const std::string path = folder.file("mutated.trace");
  // A fixed seed: the engine's sequence is set by the C++ standard, so a failing round comes back
  // on the next run.
  std::mt19937_64 random(20261222);
  int readable = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    // Between 1 and 8 changes a round. Two may hit the same byte, and one may write the value that
    // was already there.
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i) {
      // Half the changes land in the header and sections, where damage is densest.
      const size_t at = random() % 2 ? random() % 28672 : random() % bytes.size();
      bytes[at] = static_cast<char>(random());
    }
    testing_support::write_file(path, bytes);
    // The reader, the builder and the check of the result share one try block, since damage may be
    // noticed while opening, reading or finishing.
    try {
      auto input = ombrel::profile::TraceInput::open(path);
      // No symbols are passed: the damage is aimed at reading and building, and names play no part
      // in the sums below.
      ombrel::profile::ProfileBuilder builder({}, nullptr);
      input->read(builder);
      const auto profile = builder.finish();
      for (const auto& thread : profile.threads) {
        uint64_t roots = 0, exclusive = 0;
        // Node 0 is the root that the outermost frames hang from, so the sums start at 1.
        for (size_t n = 1; n < thread.nodes.size(); ++n) {
          // The inclusive time of the outermost frames must equal the exclusive time of all
          // frames. A frame of 100 ns with a child of 30 has 70 + 30 = 100 exclusive; time lost or
          // counted twice would break this.
          if (thread.nodes[n].parent == 0) roots += thread.nodes[n].stats.inclusive_ns;
          exclusive += thread.nodes[n].stats.exclusive_ns;
        }
        ASSERT_EQ(roots, exclusive) << "round " << round;
      }
      ++readable;
    } catch (const ombrel::profile::Error& error) {
      // An Error must carry the reader's own wording and the file's path. Exceptions of other
      // types are not caught here, and the test framework reports them as failures.
      ASSERT_EQ(std::string(error.what()).rfind("cannot read trace '" + path + "': ", 0), 0u) << error.what();
    }
  }
  EXPECT_GT(readable, 0);  // some damage hits event payloads the reader accepts
}

}  // namespace
