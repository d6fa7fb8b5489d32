// The real tool's browser in a real terminal: tmux runs `ombrel tui` on a
// built trace in a detached session of its own server, keys go in with
// send-keys and the screen comes back with capture-pane. Skipped, saying
// why, where tmux is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "program_trace.h"
#include "subprocess.h"

namespace {

using testing_support::run;
using testing_support::TemporaryFolder;

// Paths of the build and the test's folder hold no quote.
std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// One tmux server on a socket in the test's folder, with no configuration
// read, so that nothing of the user's own tmux is used or touched.
class Terminal {
 public:
  Terminal(const TemporaryFolder& folder, const std::string& command)
      : socket_(folder.file("tmux.socket")), status_(folder.file("status")) {
    const auto started = tmux({"new-session", "-d", "-s", "tui", "-x", "100", "-y", "24",
                               command + "; echo $? > " + shell_quoted(status_)});
    EXPECT_EQ(started.exit_status, 0) << started.describe();
  }
  ~Terminal() { tmux({"kill-server"}); }

  // Key names, each sent on its own; "-l" sends the next as literal text.
  void keys(const std::vector<std::string>& keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      std::vector<std::string> arguments = {"send-keys", "-t", "tui"};
      if (keys[i] == "-l" && i + 1 < keys.size()) arguments.push_back(keys[i++]);
      arguments.push_back(keys[i]);
      const auto sent = tmux(arguments);
      EXPECT_EQ(sent.exit_status, 0) << sent.describe();
    }
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "tui"}).out; }

  void resize(int columns, int rows) {
    const auto resized = tmux({"resize-window", "-t", "tui", "-x", std::to_string(columns), "-y", std::to_string(rows)});
    EXPECT_EQ(resized.exit_status, 0) << resized.describe();
  }

  // The screen once it shows every one of `wanted`, or as it is after ten
  // seconds (the caller's expectations then fail on it).
  std::string wait_for(const std::vector<std::string>& wanted) {
    return wait_until([&](const std::string& shown) {
      return std::all_of(wanted.begin(), wanted.end(), [&](const auto& text) { return shown.find(text) != std::string::npos; });
    });
  }
  std::string wait_until(const std::function<bool(const std::string&)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::string shown = screen();
      if (done(shown) || std::chrono::steady_clock::now() > give_up) return shown;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }

  // The command's exit status, once it has ended; empty after ten seconds.
  std::string status() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(status_.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // echo may still be writing it
    return access(status_.c_str(), F_OK) == 0 ? testing_support::read_file(status_) : "";
  }

 private:
  testing_support::RunResult tmux(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {TMUX_PROGRAM, "-S", socket_, "-f", "/dev/null"});
    return run({.argv = arguments, .timeout_seconds = 20});
  }
  std::string socket_, status_;
};

class TuiInATerminal : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TMUX_PROGRAM).empty() || access(TMUX_PROGRAM, X_OK) != 0) {
      GTEST_SKIP() << "tmux is not installed (Debian's tmux package): the browser is not driven in a terminal";
    }
    trace_ = folder_.file("program.trace");
    testing_support::write_file(
        trace_, profile_testing::ProgramTrace{std::string(MODULES) + "/program", std::string(MODULES) + "/libhelper.so"}
                    .bytes());
  }
  std::string command() const { return shell_quoted(OMBREL) + " tui " + shell_quoted(trace_); }
  TemporaryFolder folder_;
  std::string trace_;
};

struct Step {
  const char* what;
  std::vector<std::string> keys;  // tmux key names; after "-l" a text
  std::vector<std::string> shown, gone;
};

TEST_F(TuiInATerminal, EveryKindOfKeyOnTheRealTool) {
  const Step steps[] = {
      {"starts on the main thread's call tree", {}, {"thread main (id 777, 1 of 3) | call tree, by inclusive", "- main"}, {}},
      {"t: the next thread", {"t"}, {"thread Thread_no_1 (id 778, 2 of 3)", "- Thread_no_1", "sort_step"}, {"- main"}},
      {"Enter collapses", {"Enter"}, {"+ Thread_no_1"}, {"sort_step"}},
      {"Space expands", {"Space"}, {"- Thread_no_1", "sort_step"}, {}},
      {"Tab: the function table", {"Tab"}, {"| functions, by exclusive", "maximum  function"}, {"call path"}},
      {"s: the next sort key", {"s"}, {"| functions, by calls", "sorted by calls"}, {}},
      {"/ search, then c: callers of the line found", {"/", "-l", "^sort", "Enter", "c"},
       {"callers of sort_step, by inclusive", "-- called from: 1 path,", "Esc back"}, {}},
      {"Escape: back", {"Escape"}, {"| functions, by calls"}, {"Esc back"}},
      {"T: the previous thread, in the same view", {"T"}, {"thread main (id 777, 1 of 3) | functions, by calls"}, {}},
      {"t from the main thread twice: the third", {"t", "t"},
       {"thread Thread_no_2 (id 779, 3 of 3) | functions, by calls", "write_block"}, {}},
      {"End, then c on the call out to the helper library", {"End", "c"},
       {"callers of helper_work", "  - write_block"}, {}},
      {"?: the help", {"?"}, {"keys of ombrel tui", "any key: back"}, {}},
      {"any key leaves it", {"x"}, {"callers of helper_work"}, {"keys of ombrel tui"}},
  };
  Terminal terminal(folder_, command());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.keys.empty()) terminal.keys(step.keys);
    const std::string shown = terminal.wait_for(step.shown);
    for (const auto& text : step.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << " in\n" << shown;
    for (const auto& text : step.gone) EXPECT_EQ(shown.find(text), std::string::npos) << text << " in\n" << shown;
  }
  terminal.keys({"q"});
  EXPECT_EQ(terminal.status(), "0\n");
}

TEST_F(TuiInATerminal, ARedrawAfterTheTerminalIsResizedFitsItsNewSize) {
  Terminal terminal(folder_, command());
  terminal.wait_for({"thread main"});
  terminal.resize(50, 8);
  // Until the tool has redrawn: tmux shows what the pane held, cut, at once.
  const std::string shown = terminal.wait_until([](const std::string& screen) {
    return screen.rfind("thread main", 0) == 0 && std::count(screen.begin(), screen.end(), '\n') == 8 &&
           screen.find("\n? help  q quit") != std::string::npos;
  });
  std::istringstream lines(shown);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 50u) << line;
  EXPECT_EQ(count, 8u) << shown;
  EXPECT_EQ(shown.rfind("thread main (id 777, 1 of 3) | call tree, by inc", 0), 0u) << shown;
  EXPECT_NE(shown.find("\n? help  q quit  Enter fold  / search  s sort  Tab"), std::string::npos) << shown;
  terminal.keys({"q"});
  EXPECT_EQ(terminal.status(), "0\n");
}

TEST_F(TuiInATerminal, QuitsOnQOrCtrlCWithStatusZero) {
  for (const std::string key : {"q", "C-c"}) {
    SCOPED_TRACE(key);
    TemporaryFolder folder;
    Terminal terminal(folder, command());
    terminal.wait_for({"thread main"});
    terminal.keys({key});
    EXPECT_EQ(terminal.status(), "0\n");
  }
}

// Browsed up to the cut, then the report's error and status once the
// screen is the shell's again.
TEST_F(TuiInATerminal, ATraceCutShortIsBrowsedThenFailsAsTheReportDoes) {
  const std::string whole = testing_support::read_file(trace_);
  // Inside Thread_no_2's chunk, the last, after its defines and three events.
  const std::uint64_t cut = whole.size() - 65536 + 64 + 16 + 16 + 28 + 3 * 4;
  const std::string trace = folder_.file("cut.trace");
  testing_support::write_file(trace, whole.substr(0, cut));
  Terminal terminal(folder_, shell_quoted(OMBREL) + " tui " + shell_quoted(trace) + " 2> " +
                                 shell_quoted(folder_.file("err")));
  const std::string shown = terminal.wait_for({"thread main (id 777, 1 of 3)"});
  EXPECT_NE(shown.find("thread main (id 777, 1 of 3)"), std::string::npos) << shown;
  terminal.keys({"T"});
  EXPECT_NE(terminal.wait_for({"thread Thread_no_2", "write_block"}).find("write_block"), std::string::npos);
  terminal.keys({"q"});
  EXPECT_EQ(terminal.status(), "3\n");
  EXPECT_EQ(testing_support::read_file(folder_.file("err")),
            "ombrel: error: cannot read trace '" + trace + "': cut short at offset " + std::to_string(cut) +
                " (the file ends inside a chunk); only the events recorded before it were read\n");
}

TEST_F(TuiInATerminal, ATerminalCursesCannotDriveIsAnErrorLine) {
  Terminal terminal(folder_, "TERM=no-such-terminal " + command() + " 2> " + shell_quoted(folder_.file("err")));
  EXPECT_EQ(terminal.status(), "2\n");
  EXPECT_EQ(testing_support::read_file(folder_.file("err")),
            "ombrel: error: TERM 'no-such-terminal': curses cannot drive this terminal; set TERM to the terminal's "
            "type\n");
}

// Without a terminal there is nothing to browse on: said before the trace is read.
TEST(TuiCommand, NotOnATerminalIsAUsageError) {
  const auto result = run({.argv = {OMBREL, "tui", "no-such.trace"}});
  EXPECT_EQ(result.exit_status, 2) << result.describe();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ombrel: error: tui 'standard input and output': not a terminal; 'ombrel report' prints the same "
            "figures\n");
}

}  // namespace
