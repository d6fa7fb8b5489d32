// `ombrel record` from outside: the program's streams, status and signals
// come through as without it, each option reaches the program as its
// setting, the trace goes where -o says with the previous one kept, and
// the summary tells what the trace holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "subprocess.h"
#include "trace/reader.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::RunResult;
using testing_support::TemporaryFolder;
using testing_support::write_file;

// The test's environment without the runtime's settings, plus `settings`.
std::vector<std::string> environment_with(const std::vector<std::string>& settings = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("OMBREL_", 0) != 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

RunResult record(const TemporaryFolder& folder, std::vector<std::string> arguments,
                 const std::vector<std::string>& settings = {}) {
  arguments.insert(arguments.begin(), {OMBREL_TOOL, "record"});
  return testing_support::run(
      {.argv = arguments, .working_directory = folder.path(), .environment = environment_with(settings)});
}

RunResult alone(const TemporaryFolder& folder, const std::vector<std::string>& argv) {
  return testing_support::run({.argv = argv, .working_directory = folder.path(), .environment = environment_with()});
}

// What a trace holds, counted with the reader.
struct Counted {
  std::size_t threads = 0;
  std::uint64_t events = 0;
  std::uint32_t pid = 0;
};

Counted count(const std::string& path) {
  const auto trace = ombrel::trace::Trace::open(path);
  Counted counted{trace.threads().size(), 0, trace.header().pid};
  for (const auto& thread : trace.threads()) {
    auto stream = trace.events(thread);
    ombrel::trace::Event event;
    while (stream.next(event)) ++counted.events;
  }
  return counted;
}

std::string with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The summary's lines after the program's own standard error.
std::string summary_of(const RunResult& result) {
  const auto at = result.err.find("ombrel: ");
  return at == std::string::npos ? "" : result.err.substr(at);
}

struct Ending {
  const char* name;
  std::vector<std::string> arguments;  // of record_subject
};

class Endings : public ::testing::TestWithParam<Ending> {};

// The status, or the signal, and both streams are the program's own, as it
// ends without record; the summary follows on standard error.
TEST_P(Endings, RecordEndsAsTheProgramEndsAndPassesItsStreams) {
  TemporaryFolder folder;
  std::vector<std::string> argv = {RECORD_SUBJECT};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto plain = alone(folder, argv);
  std::vector<std::string> arguments = {"--"};
  arguments.insert(arguments.end(), argv.begin(), argv.end());
  const auto recorded = record(folder, arguments);
  EXPECT_EQ(recorded.exited, plain.exited) << recorded.describe();
  EXPECT_EQ(recorded.exit_status, plain.exit_status) << recorded.describe();
  EXPECT_EQ(recorded.signal, plain.signal) << recorded.describe();
  EXPECT_EQ(recorded.out, plain.out);
  ASSERT_EQ(recorded.err.substr(0, plain.err.size()), plain.err) << recorded.err;
  const std::string summary = summary_of(recorded);
  EXPECT_EQ(summary.rfind("ombrel: trace 'ombrel.trace'", 0), 0u) << recorded.err;
  const std::string ending = plain.exited ? "exit status " + std::to_string(plain.exit_status)
                                          : "killed by signal " + std::to_string(plain.signal);
  EXPECT_NE(summary.find(", " + ending), std::string::npos) << summary;
  EXPECT_GE(count(folder.file("ombrel.trace")).threads, 1u);
}

INSTANTIATE_TEST_SUITE_P(Record, Endings,
                         ::testing::Values(Ending{"ExitZero", {"exit", "0"}}, Ending{"ExitThree", {"exit", "3"}},
                                           Ending{"Exit255", {"exit", "255"}},
                                           Ending{"KilledByTerm", {"raise", std::to_string(SIGTERM)}},
                                           Ending{"KilledByKill", {"raise", std::to_string(SIGKILL)}},
                                           Ending{"KilledBySegv", {"raise", std::to_string(SIGSEGV)}},
                                           Ending{"Aborted", {"raise", std::to_string(SIGABRT)}}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A signal sent to record's own process reaches the program once: one it
// handles, one that ends it. The shell waits for record and prints its status.
struct Sent {
  const char* name;
  const char* signal;
  const char* out;  // the program's
  int status;       // record's, as the shell gives it: 128 + the signal for a death
};

class SentToRecord : public ::testing::TestWithParam<Sent> {};

TEST_P(SentToRecord, GoesOnToTheProgram) {
  TemporaryFolder folder;
  const std::string script =
      std::string("\"$0\" record -o t.trace -- \"$1\" wait ready & r=$!; "
                  "n=0; while [ ! -s ready ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; "
                  "kill -") +
      GetParam().signal + " $r; wait $r; echo \"status $?\"";
  const auto result = testing_support::run({.argv = {"/bin/sh", "-c", script, OMBREL_TOOL, RECORD_SUBJECT},
                                            .working_directory = folder.path(),
                                            .environment = environment_with()});
  EXPECT_EQ(result.out, std::string(GetParam().out) + "status " + std::to_string(GetParam().status) + "\n")
      << result.describe();
  EXPECT_NE(result.err.find("ombrel: trace 't.trace'"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Record, SentToRecord,
                         ::testing::Values(Sent{"HandledUsr1", "USR1", "USR1\n", 7},
                                           Sent{"DefaultTerm", "TERM", "", 128 + SIGTERM},
                                           Sent{"DefaultHup", "HUP", "", 128 + SIGHUP},
                                           // (sh starts a background job with INT and QUIT ignored.)
                                           Sent{"DefaultUsr2", "USR2", "", 128 + SIGUSR2}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A standard error whose reader has gone takes no summary, and record
// still ends as the program did, not by SIGPIPE.
TEST(Record, AStandardErrorThatIsGoneDoesNotChangeTheStatus) {
  TemporaryFolder folder;
  const std::string script =
      "exec 3> >(exec 0<&- >/dev/null; touch closed); "
      "n=0; while [ ! -e closed ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n+1)); done; "
      "\"$0\" record -o t.trace -- \"$1\" arguments x 2>&3 >/dev/null; echo \"status $?\"";
  const auto result = testing_support::run({.argv = {BASH, "-c", script, OMBREL_TOOL, RECORD_SUBJECT},
                                            .working_directory = folder.path(),
                                            .environment = environment_with()});
  EXPECT_EQ(result.out, "status 0\n") << result.describe();
  EXPECT_TRUE(fs::exists(folder.file("t.trace")));
}

// Dispositions and the signal mask the program starts with are the ones it
// gets without record: a signal ignored by whoever started it stays ignored
// (nohup), and none that the tool itself ignores is left ignored.
TEST(Record, TheProgramStartsWithTheSignalsItWouldHaveHad) {
  TemporaryFolder folder;
  const std::string script = "trap '' HUP; exec \"$@\"";
  const auto plain = testing_support::run({.argv = {"/bin/sh", "-c", script, "sh", RECORD_SUBJECT, "signals"},
                                           .working_directory = folder.path(), .environment = environment_with()});
  const auto recorded = testing_support::run(
      {.argv = {"/bin/sh", "-c", script, "sh", OMBREL_TOOL, "record", "--", RECORD_SUBJECT, "signals"},
       .working_directory = folder.path(), .environment = environment_with()});
  ASSERT_EQ(recorded.exit_status, 0) << recorded.describe();
  EXPECT_NE(plain.out.find("ignored HUP\n"), std::string::npos) << plain.out;
  EXPECT_EQ(recorded.out, plain.out);
}

// The program holds no descriptor of record's: those it has without record,
// its trace, and the runtime's record of the recording thread's context
// switches (a perf event).
TEST(Record, TheProgramGetsNoDescriptorOfRecords) {
  TemporaryFolder folder;
  const auto descriptors = [](const std::string& out) {
    std::istringstream lines(out);
    std::multiset<std::string> named;
    for (std::string line; std::getline(lines, line);) {
      // Pipes differ from run to run: their kind is what counts.
      std::string target = line.substr(line.find(' ') + 1);
      named.insert(target.substr(0, target.find(":[")));
    }
    return named;
  };
  auto expected = descriptors(alone(folder, {RECORD_SUBJECT, "descriptors"}).out);
  expected.insert(fs::canonical(folder.path()).string() + "/ombrel.trace");
  expected.insert("anon_inode");
  const auto result = record(folder, {RECORD_SUBJECT, "descriptors"});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(descriptors(result.out), expected) << result.out;
}

// Options before the program are record's; everything from the program on,
// its own options and "--" included, is the program's.
TEST(Record, ArgumentsFromTheProgramOnAreTheProgramsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // record's arguments before the program
    std::vector<std::string> after;   // the program's
  };
  const Case cases[] = {
      {"without --", {"-o", "a.trace"}, {"-o", "x", "--help", "--depth", "3"}},
      {"after --", {"--depth=2", "--"}, {"-h", "--", "-F", "y"}},
      {"an option's value that looks like one", {"-o", "-x.trace", "--"}, {"--output"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    std::vector<std::string> arguments = c.before;
    arguments.push_back(RECORD_SUBJECT);
    arguments.push_back("arguments");
    arguments.insert(arguments.end(), c.after.begin(), c.after.end());
    const auto result = record(folder, arguments);
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    std::string expected;
    for (const auto& argument : c.after) expected += argument + "\n";
    EXPECT_EQ(result.out, expected);
  }
}

// Each option sets its setting, over the same one in the environment; the
// environment's other settings pass through.
TEST(Record, EachOptionReachesTheProgramAsItsSetting) {
  TemporaryFolder folder;
  const auto result = record(folder,
                             {"-F", "Worker::*", "-F", "re:^parse_", "--exclude=helper", "-D", "3", "-t", "10us",
                              "--delay", "1.5s", "--duration", "2ms", "--toggle-signal", "SIGUSR2", "--chunk-size",
                              "65536", "-o", "run.trace", RECORD_SUBJECT, "settings"},
                             {"OMBREL_RECORD=0", "OMBREL_DEPTH=9", "OMBREL_OUTPUT=elsewhere.trace", "OMBREL_OTHER=kept"});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  std::istringstream lines(result.out);
  std::set<std::string> settings;
  for (std::string line; std::getline(lines, line);) settings.insert(line);
  const std::set<std::string> expected = {
      "OMBREL_RECORD=1", "OMBREL_OUTPUT=run.trace", "OMBREL_INCLUDE=Worker::*,re:^parse_", "OMBREL_EXCLUDE=helper",
      "OMBREL_DEPTH=3", "OMBREL_MIN_TIME=10us", "OMBREL_DELAY=1.5s", "OMBREL_DURATION=2ms",
      "OMBREL_TOGGLE_SIGNAL=" + std::to_string(SIGUSR2), "OMBREL_CHUNK=65536", "OMBREL_OTHER=kept"};
  EXPECT_EQ(settings, expected) << result.out;
  EXPECT_TRUE(fs::exists(folder.file("run.trace")));
}

// A bad command line: one error line, status 2 (126 or 127 for a program
// that cannot run), and nothing runs, so no trace is made or moved.
struct BadLine {
  const char* name;
  std::vector<std::string> arguments;
  const char* error;  // the first line of standard error
  int status;
};

class BadLines : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadLines, OneErrorLineAndNothingRuns) {
  TemporaryFolder folder;
  write_file(folder.file("ombrel.trace.old"), "older");
  write_file(folder.file("not-a-program"), "#!/bin/sh\n");
  std::vector<std::string> arguments;
  for (const auto& argument : GetParam().arguments) {
    arguments.push_back(argument == "SUBJECT" ? std::string(RECORD_SUBJECT) : argument);
  }
  const auto result = record(folder, arguments);
  EXPECT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exit_status, GetParam().status) << result.describe();
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')), GetParam().error);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(fs::exists(folder.file("ombrel.trace")));
  EXPECT_EQ(read_file(folder.file("ombrel.trace.old")), "older");
}

INSTANTIATE_TEST_SUITE_P(
    Record, BadLines,
    ::testing::Values(
        BadLine{"NoProgram", {}, "ombrel: error: missing argument 'PROGRAM': see 'ombrel record --help'", 2},
        BadLine{"UnknownOption", {"--bogus", "SUBJECT"}, "ombrel: error: unknown option '--bogus': see 'ombrel record --help'", 2},
        BadLine{"DepthZero", {"-D", "0", "SUBJECT"}, "ombrel: error: --depth '0': expected a whole number from 1 to 65535", 2},
        BadLine{"DepthNotANumber", {"--depth", "deep", "SUBJECT"}, "ombrel: error: --depth 'deep': expected a whole number", 2},
        BadLine{"TimeWithoutUnit", {"-t", "10", "SUBJECT"},
                "ombrel: error: --min-time '10': expected a time such as 250ns, 10us, 2ms or 1.5s", 2},
        BadLine{"TimeInMinutes", {"--duration", "5m", "SUBJECT"},
                "ombrel: error: --duration '5m': expected a time such as 250ns, 10us, 2ms or 1.5s", 2},
        BadLine{"BadRegex", {"-F", "re:(", "SUBJECT"},
                "ombrel: error: --include 're:(': not a regular expression: Mismatched '(' and ')' in regular expression", 2},
        BadLine{"EmptyPattern", {"-N", "a,,b", "SUBJECT"},
                "ombrel: error: --exclude 'a,,b': expected function-name patterns separated by ','", 2},
        BadLine{"UnknownSignal", {"--toggle-signal", "SIGFOO", "SUBJECT"},
                "ombrel: error: --toggle-signal 'SIGFOO': not a signal name or number", 2},
        BadLine{"SignalThatCannotToggle", {"--toggle-signal", "KILL", "SUBJECT"},
                "ombrel: error: --toggle-signal 'KILL': a signal the program cannot take as a toggle", 2},
        BadLine{"ChunkNotAMultiple", {"--chunk-size", "70000", "SUBJECT"},
                "ombrel: error: --chunk-size '70000': expected a multiple of 4096", 2},
        BadLine{"OutputInAMissingFolder", {"-o", "missing/t.trace", "SUBJECT"},
                "ombrel: error: trace file 'missing/t.trace': no folder 'missing'", 2},
        BadLine{"OutputAFolder", {"-o", ".", "SUBJECT"}, "ombrel: error: trace file '.': a folder, not a file", 2},
        BadLine{"ProgramNotFound", {"no-such-program-here"},
                "ombrel: error: program 'no-such-program-here': No such file or directory", 127},
        BadLine{"ProgramNotExecutable", {"./not-a-program"},
                "ombrel: error: program './not-a-program': Permission denied", 126}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Where the trace goes, and what becomes of the one there before.
struct Output {
  const char* name;
  std::vector<std::string> options;
  const char* before;  // what is at `trace` before: "", "trace" (an earlier recording) or other text
  const char* trace;   // where the new trace is ("%p": the program's pid)
  bool kept;           // the earlier one is now <trace>.old
};

class Outputs : public ::testing::TestWithParam<Output> {};

TEST_P(Outputs, TheTraceGoesWhereMinusOSaysAndThePreviousIsKept) {
  const Output& c = GetParam();
  TemporaryFolder folder;
  const std::string first = folder.file(std::string(c.trace));
  std::string earlier;
  if (std::string(c.before) == "trace") {
    ASSERT_EQ(record(folder, {"-o", first, RECORD_SUBJECT, "exit", "0"}).exit_status, 0);
    earlier = read_file(first);
    write_file(first + ".old", "an older one, replaced");
  }
  std::vector<std::string> arguments = c.options;
  arguments.insert(arguments.end(), {RECORD_SUBJECT, "exit", "0"});
  const auto result = record(folder, arguments);
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  std::string trace = c.trace;
  if (const auto at = trace.find("%p"); at != std::string::npos) {
    const std::regex pid(", pid ([0-9]+),");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.err, match, pid)) << result.err;
    trace.replace(at, 2, match[1].str());
  }
  const Counted counted = count(folder.file(trace));
  EXPECT_NE(result.err.find("ombrel: trace '" + trace + "'"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("pid " + std::to_string(counted.pid) + ","), std::string::npos) << result.err;
  if (c.kept) {
    EXPECT_EQ(read_file(folder.file(trace + ".old")), earlier);
    EXPECT_NE(result.err.find("the previous one is now '" + trace + ".old'"), std::string::npos) << result.err;
  } else {
    EXPECT_FALSE(fs::exists(folder.file(trace + ".old")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Record, Outputs,
    ::testing::Values(Output{"Default", {}, "", "ombrel.trace", false},
                      Output{"DefaultKeepsThePrevious", {}, "trace", "ombrel.trace", true},
                      Output{"Named", {"-o", "run.trace"}, "", "run.trace", false},
                      Output{"NamedKeepsThePrevious", {"--output=run.trace"}, "trace", "run.trace", true},
                      Output{"PidInTheName", {"-o", "run-%p.trace"}, "", "run-%p.trace", false}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// What is at -o and is no trace of ours is left as it is, and nothing runs.
TEST(Record, AFileThatIsNoTraceIsLeftAloneAndNothingRuns) {
  TemporaryFolder folder;
  write_file(folder.file("notes.trace"), "the user's notes\n");
  const auto result = record(folder, {"-o", "notes.trace", RECORD_SUBJECT, "exit", "0"});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.err,
            "ombrel: error: trace file 'notes.trace': not a trace, left as it is; remove it or name another with -o\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_file(folder.file("notes.trace")), "the user's notes\n");
  EXPECT_FALSE(fs::exists(folder.file("notes.trace.old")));
}

// The summary's figures are the trace's, as the reader counts them.
TEST(Record, TheSummarySaysWhatTheTraceHolds) {
  TemporaryFolder folder;
  const auto result = record(folder, {RECORD_SUBJECT, "exit", "0"});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  const Counted counted = count(folder.file("ombrel.trace"));
  const std::string summary = summary_of(result);
  EXPECT_NE(summary.find("\n  threads  " + std::to_string(counted.threads) + "\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\n  events   " + with_commas(counted.events) + ", none lost\n"), std::string::npos)
      << summary;
  EXPECT_TRUE(std::regex_search(summary, std::regex("\n  time     [0-9.]+ [mun]?s from the first event to the last\n")))
      << summary;
  EXPECT_NE(summary.find("\n  read it  ombrel report ombrel.trace\n"), std::string::npos) << summary;
}

// A program without probes records nothing: record says so and still ends
// with the program's status.
TEST(Record, AProgramWithoutProbesIsSaidToRecordNothing) {
  TemporaryFolder folder;
  const auto result = record(folder, {THREEWORKERS_PLAIN});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_NE(result.err.find("ombrel: warning: no trace at 'ombrel.trace': the program has no probes"), std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(folder.file("ombrel.trace")));
}

// A probed program the program starts records beside its trace, and so does
// the child of fork that starts it, up to its exec; the summary counts the
// program's own and names the others, the exec'd image's also when a %p
// name was taken by its pre-exec trace.
TEST(Record, TracesOfProgramsItStartsAreListed) {
  struct Case {
    const char* output;
    const char* own;    // the program's trace; %p its pid
    const char* child;  // the fork child's, up to its exec, as a regular expression
    const char* image;  // the program the child ran, beside the child's
  };
  const Case cases[] = {{"ombrel.trace", "ombrel.trace", "ombrel\\.[0-9]+\\.trace", "ombrel\\.[0-9]+-2\\.trace"},
                        {"run-%p.trace", "run-%p.trace", "run-[0-9]+\\.trace", "run-[0-9]+\\.[0-9]+\\.trace"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TemporaryFolder folder;
    const auto result = record(folder, {"-o", c.output, RECORD_SUBJECT, "run", RECORD_SUBJECT, "exit", "0"});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    std::smatch pid;
    ASSERT_TRUE(std::regex_search(result.err, pid, std::regex(", pid ([0-9]+),"))) << result.err;
    const std::string own = std::regex_replace(c.own, std::regex("%p"), pid[1].str());
    const auto own_pid = static_cast<std::uint32_t>(std::stoul(pid[1].str()));
    std::string child, image;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().string();
      if (name == own || name.size() <= 6 || name.substr(name.size() - 6) != ".trace") continue;
      const auto header = ombrel::trace::Trace::open(entry.path().string()).header();
      if (header.fork) {
        EXPECT_EQ(header.fork->parent_pid, own_pid) << name;
        EXPECT_TRUE(child.empty()) << name;
        child = name;
      } else {
        EXPECT_TRUE(image.empty()) << name;
        image = name;
      }
    }
    ASSERT_FALSE(child.empty() || image.empty()) << result.err;
    EXPECT_TRUE(std::regex_match(child, std::regex(c.child))) << child;
    EXPECT_TRUE(std::regex_match(image, std::regex(c.image))) << image;
    EXPECT_EQ(ombrel::trace::Trace::open(folder.file(image)).header().pid,
              ombrel::trace::Trace::open(folder.file(child)).header().pid);
    EXPECT_EQ(count(folder.file(own)).pid, own_pid);
    EXPECT_NE(result.err.find("ombrel: trace '" + own + "'"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("  also     2 traces of programs it started, not counted above: "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" " + child), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" " + image), std::string::npos) << result.err;
  }
}

}  // namespace
