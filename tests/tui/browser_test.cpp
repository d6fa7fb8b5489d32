// The terminal browser's view model on a small built profile: what each key
// does to the lines shown, the cursor, the sort, the search, the thread and
// the callers view, checked on the screen's text without a terminal.
#include "browser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "event_script.h"

namespace {

using namespace ombrel::profile;
using ombrel::tui::Browser;
using ombrel::tui::Key;
using ombrel::tui::Screen;
using ombrel::tui::Style;
using profile_testing::EventScript;

// main calls a (which calls leaf, then b, which calls leaf) and leaf, which
// calls out to write; the worker thread calls leaf once.
struct Traced {
  // Both threads are parsed by this one script, and its symbols() go to the builder here and to
  // Names in each test. It stays a member because the tests ask for the symbols after the profile
  // is built.
  EventScript script;
  Profile profile;
  Traced() {
    // The expected figures follow from these times. main runs 0 to 100 and spends 40 in a and 10
    // in leaf, so its exclusive time is 50. a runs 10 to 50, less 8 in leaf and 15 in b, which
    // leaves 17. b keeps 15 - 10 = 5, and the last leaf keeps 10 - 4 = 6 because its call out to
    // write lasts from 62 to 66. Changing one time here changes lines in many cases below.
    const auto main_events = script.parse(R"(
      0   enter main
      10  enter a
      12  enter leaf
      20  exit  leaf
      25  enter b
      26  enter leaf
      36  exit  leaf
      40  exit  b
      50  exit  a
      60  enter leaf
      62  call  leaf write
      66  end   leaf
      70  exit  leaf
      100 exit  main)");
    // worker lasts 20 with 4 of it in leaf, so its exclusive time is 16. This leaf call must not
    // show up in the main thread's figures, where leaf has 3 calls and not 4.
    const auto worker_events = script.parse("0 enter worker\n2 enter leaf\n6 exit leaf\n20 exit worker");
    ProfileBuilder builder({}, &script.symbols());
    // The worker is added before the main thread, yet the cases expect main as "1 of 2". The order
    // on the screen is therefore checked to be something other than the order of adding.
    builder.add(ThreadInfo{2, false}, worker_events);
    builder.add(ThreadInfo{1, true}, main_events);
    profile = builder.finish();
  }
};

// Keys as words: arrows and the like by name, ":text" typed a character at a time.
std::vector<Key> keys_of(const std::string& words) {
  // These are the only words accepted without a leading colon; a new special key needs an entry
  // here before a case can name it.
  static const std::map<std::string, Key::Special> named = {
      {"Up", Key::Up},         {"Down", Key::Down},   {"PgUp", Key::PageUp}, {"PgDn", Key::PageDown},
      {"Home", Key::Home},     {"End", Key::End},     {"Left", Key::Left},   {"Right", Key::Right},
      {"Enter", Key::Enter},   {"Esc", Key::Escape},  {"BS", Key::Backspace}, {"Tab", Key::Tab}};
  std::vector<Key> keys;
  std::istringstream in(words);
  // Words are split at white space, so text typed with ":" cannot contain a space.
  for (std::string word; in >> word;) {
    if (word[0] == ':') {
      // ":/leaf Enter" becomes the six keys '/', 'l', 'e', 'a', 'f' and Enter. Only the first
      // colon is dropped, and a lone ":" types nothing.
      for (char c : word.substr(1)) keys.push_back(Key::of(c));
    } else {
      const auto found = named.find(word);
      // A misspelt name throws, so that a case cannot pass with fewer keys pressed than it lists.
      if (found == named.end()) throw std::invalid_argument("no key " + word);
      keys.push_back(Key{found->second});
    }
  }
  return keys;
}

// Cuts trailing spaces only. The leading ones must stay, since they align the figures and the
// indentation of a name shows its depth in the tree.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The lines between the column headings and the status line, each marked
// '>' under the cursor, '*' where the search matches, then the status line
// after "| ".
std::string body(const Screen& screen) {
  std::string out;
  for (size_t i = 2; i + 1 < screen.lines.size(); ++i) {
    const auto& line = screen.lines[i];
    // Rows left blank below the text are dropped, so the expected text does not depend on the
    // screen's height. A blank line between two others would go unnoticed as well.
    if (trimmed(line.text).empty()) continue;
    // A line has one style, so a match under the cursor shows as '>' and not '*'. The marker takes
    // a column of its own in front of the line's text, which is why unmarked lines in the expected
    // text start with one more space.
    out += (line.style == Style::Cursor ? '>' : line.style == Style::Match ? '*' : ' ') + trimmed(line.text) + '\n';
  }
  return out + "| " + trimmed(screen.lines.back().text) + '\n';
}

// One row of the table: the keys pressed on a new browser and what must then be on the screen. An
// empty name continues the case above it, and an empty `shown` leaves the body unchecked, so that
// only the title counts.
struct Case {
  const char* name;
  const char* keys;
  std::string title;  // the start of the first line
  std::string shown;  // body(), or its start before "..."
};

// The status line when there is no message, with the "| " that body() puts before it. In the
// callers view the line goes on with "  Esc back", so those cases cut the final newline off with
// substr before they add it.
const std::string kHints = "| ? help  q quit  Enter fold  / search  s sort  Tab table  t thread  c callers\n";

TEST(Browser, KeysChangeWhatIsShown) {
  // The columns are calls, inclusive time, exclusive time and name. '-' marks an expanded line,
  // '+' a collapsed one, and a line without callees has neither. Callees go by inclusive time, so
  // under a the line of b (15) comes before leaf (8). The marker column is left out here and added
  // by cursor_on.
  const std::string tree =
      "          1      100 ns       50 ns  - main\n"
      "          1       40 ns       17 ns    - a\n"
      "          1       15 ns        5 ns      - b\n"
      "          1       10 ns       10 ns          leaf\n"
      "          1        8 ns        8 ns        leaf\n"
      "          1       10 ns        6 ns    - leaf\n"
      "          1        4 ns        4 ns        write\n";
  // The whole tree with the cursor on one line, counted from 0: main is 0, b is 2 and write is 6.
  // A number outside 0 to 6 would mark no line at all.
  const auto cursor_on = [&](int line) {
    std::istringstream in(tree);
    std::string out;
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) out += (n == line ? ">" : " ") + l + '\n';
    return out;
  };
  // Some results worth tracing. In the table, leaf has 10 + 8 + 10 = 28 inclusive and 10 + 8 + 6 =
  // 24 exclusive over 3 calls. After ":x" a search opens just the callers of its matches, so
  // main's own leaf is found but stays '+'. Three matches and ":nnn" from the first give second,
  // third, then the wrap. In the callers of leaf, two Downs go from leaf to b to a, so the second
  // c shows the callers of a.
  const Case cases[] = {
      {"the main thread's tree first, its heavy paths expanded", "", "thread main (id 1, 1 of 2) | call tree, by inclusive",
       cursor_on(0) + kHints},
      {"Enter collapses the line under the cursor, and again expands it", "Enter", "thread main",
       ">          1      100 ns       50 ns  + main\n" + kHints},
      {"", "Enter Enter", "thread main", cursor_on(0) + kHints},
      {"Up at the top stays; Down moves; End goes to the last line, Home to the first", "Up Down Down", "thread main",
       cursor_on(2) + kHints},
      {"", "End", "thread main", cursor_on(6) + kHints},
      {"", "End Home :k", "thread main", cursor_on(0) + kHints},
      {"Left collapses an expanded line, then goes to its caller",
       "Down Left", "thread main",
       "           1      100 ns       50 ns  - main\n"
       ">          1       40 ns       17 ns    + a\n"
       "           1       10 ns        6 ns    - leaf\n"
       "           1        4 ns        4 ns        write\n" + kHints},
      {"", "Down Left Left", "thread main",
       ">          1      100 ns       50 ns  - main\n"
       "           1       40 ns       17 ns    + a\n"
       "           1       10 ns        6 ns    - leaf\n"
       "           1        4 ns        4 ns        write\n" + kHints},
      {"Right expands a collapsed line, then goes to its first callee", "Down Left Right Right", "thread main",
       cursor_on(2) + kHints},
      {"x collapses everything below the cursor, e expands it all again", ":x", "thread main",
       ">          1      100 ns       50 ns  + main\n" + kHints},
      {"", ":x Enter", "thread main",
       ">          1      100 ns       50 ns  - main\n"
       "           1       40 ns       17 ns    + a\n"
       "           1       10 ns        6 ns    + leaf\n" + kHints},
      {"", ":x :e", "thread main", cursor_on(0) + kHints},
      {"s sorts each line's callees by the next key, exclusive time after inclusive", ":s", "thread main (id 1, 1 of 2) | call tree, by exclusive",
       ">          1      100 ns       50 ns  - main\n"
       "           1       40 ns       17 ns    - a\n"
       "           1        8 ns        8 ns        leaf\n"  // a's own leaf (8) above its b (5)
       "           1       15 ns        5 ns      - b\n"
       "           1       10 ns       10 ns          leaf\n"
       "           1       10 ns        6 ns    - leaf\n"
       "           1        4 ns        4 ns        write\n"
       "| sorted by exclusive\n"},
      {"Tab shows the function table, by exclusive time; s goes on to calls", "Tab", "thread main (id 1, 1 of 2) | functions, by exclusive",
       ">          1       50 ns      100 ns      100 ns      100 ns  main\n"
       "           3       24 ns       28 ns        9 ns       10 ns  leaf\n"
       "           1       17 ns       40 ns       40 ns       40 ns  a\n"
       "           1        5 ns       15 ns       15 ns       15 ns  b\n"
       "           1        4 ns        4 ns        4 ns        4 ns  write  (call out)\n" + kHints},
      {"the cursor stays on its line when the lines move", "Tab :s", "thread main (id 1, 1 of 2) | functions, by calls",
       "           3       24 ns       28 ns        9 ns       10 ns  leaf\n"
       ">          1       50 ns      100 ns      100 ns      100 ns  main\n"
       "           1       17 ns       40 ns       40 ns       40 ns  a\n"
       "           1        5 ns       15 ns       15 ns       15 ns  b\n"
       "           1        4 ns        4 ns        4 ns        4 ns  write  (call out)\n"
       "| sorted by calls\n"},
      {"Tab again goes back to the tree as it was", "Down Tab Tab", "thread main", cursor_on(1) + kHints},
      {"/ searches collapsed lines too, opening their callers", ":x :/leaf Enter", "thread main",
       "           1      100 ns       50 ns  - main\n"
       "           1       40 ns       17 ns    - a\n"
       "           1       15 ns        5 ns      - b\n"
       ">          1       10 ns       10 ns          leaf\n"
       "*          1        8 ns        8 ns        leaf\n"
       "*          1       10 ns        6 ns    + leaf\n" + kHints},
      {"n goes to the next match, in the order of the lines", ":x :/leaf Enter :n", "thread main",
       "           1      100 ns       50 ns  - main\n"
       "           1       40 ns       17 ns    - a\n"
       "           1       15 ns        5 ns      - b\n"
       "*          1       10 ns       10 ns          leaf\n"
       ">          1        8 ns        8 ns        leaf\n"
       "*          1       10 ns        6 ns    + leaf\n" + kHints},
      {"n past the last match wraps to the first, and says so", ":x :/leaf Enter :nnn", "thread main",
       "           1      100 ns       50 ns  - main\n"
       "           1       40 ns       17 ns    - a\n"
       "           1       15 ns        5 ns      - b\n"
       ">          1       10 ns       10 ns          leaf\n"
       "*          1        8 ns        8 ns        leaf\n"
       "*          1       10 ns        6 ns    + leaf\n"
       "| search wrapped to the top\n"},
      {"N goes back, wrapping to the last", ":x :/leaf Enter :N", "thread main",
       "           1      100 ns       50 ns  - main\n"
       "           1       40 ns       17 ns    - a\n"
       "           1       15 ns        5 ns      - b\n"
       "*          1       10 ns       10 ns          leaf\n"
       "*          1        8 ns        8 ns        leaf\n"
       ">          1       10 ns        6 ns    + leaf\n"
       "| search wrapped to the bottom\n"},
      {"a search that matches nothing says so and leaves the cursor", "Down :/zzz Enter", "thread main",
       cursor_on(1) + "| no line matches /zzz/\n"},
      {"a pattern that is not a regular expression says so", ":/(( Enter", "thread main",
       cursor_on(0) +
           "| /((/ is not a valid regular expression: ..."},
      {"the search being typed is on the status line; Backspace edits it", ":/lx BS", "thread main",
       cursor_on(0) + "| /l\n"},
      {"Esc abandons it", ":/lx Esc", "thread main", cursor_on(0) + kHints},
      {"t shows the next thread, T the previous, wrapping", ":t", "thread worker (id 2, 2 of 2) | call tree",
       ">          1       20 ns       16 ns  - worker\n"
       "           1        4 ns        4 ns      leaf\n" + kHints},
      {"", ":tt", "thread main (id 1, 1 of 2)", cursor_on(0) + kHints},
      {"", ":T", "thread worker (id 2, 2 of 2)",
       ">          1       20 ns       16 ns  - worker\n"
       "           1        4 ns        4 ns      leaf\n" + kHints},
      {"each thread keeps its own lines and cursor", "Enter :tt", "thread main",
       ">          1      100 ns       50 ns  + main\n" + kHints},
      {"c shows the callers and callees of the line's function, in this thread", "Tab Down :c",
       "thread main (id 1, 1 of 2) | callers of leaf, by inclusive",
       " -- called from: 3 paths, each caller under what it called, with leaf's figures\n"
       ">          3       28 ns       24 ns  - leaf\n"
       "           1       10 ns       10 ns    - b\n"
       "           1       10 ns       10 ns      - a\n"
       "           1       10 ns       10 ns          main\n"
       "           1       10 ns        6 ns      main\n"
       "           1        8 ns        8 ns    - a\n"
       "           1        8 ns        8 ns        main\n"
       " -- calls: its outermost activations merged, with what they called\n"
       "           3       28 ns       24 ns  - leaf\n"
       "           1        4 ns        4 ns      write\n" +
           kHints.substr(0, kHints.size() - 1) + "  Esc back\n"},
      {"Esc goes back to where the cursor was", "Tab Down :c Esc", "thread main (id 1, 1 of 2) | functions",
       "           1       50 ns      100 ns      100 ns      100 ns  main\n"
       ">          3       24 ns       28 ns        9 ns       10 ns  leaf\n"
       "           1       17 ns       40 ns       40 ns       40 ns  a\n"
       "           1        5 ns       15 ns       15 ns       15 ns  b\n"
       "           1        4 ns        4 ns        4 ns        4 ns  write  (call out)\n" + kHints},
      {"c works on a tree line too", "Down Down :c", "thread main (id 1, 1 of 2) | callers of b",
       " -- called from: 1 path, each caller under what it called, with b's figures\n"
       ">          1       15 ns        5 ns  - b\n"
       "           1       15 ns        5 ns    - a\n"
       "           1       15 ns        5 ns        main\n"
       " -- calls: its outermost activations merged, with what they called\n"
       "           1       15 ns        5 ns  - b\n"
       "           1       10 ns       10 ns      leaf\n" +
           kHints.substr(0, kHints.size() - 1) + "  Esc back\n"},
      {"c on a callers line goes on to that caller's callers", "Tab Down :c Down Down :c",
       "thread main (id 1, 1 of 2) | callers of a",
       " -- called from: 1 path, each caller under what it called, with a's figures\n"
       ">          1       40 ns       17 ns  - a\n"
       "           1       40 ns       17 ns      main\n"
       " -- calls: its outermost activations merged, with what they called\n"
       "           1       40 ns       17 ns  - a\n"
       "           1       15 ns        5 ns    - b\n"
       "           1       10 ns       10 ns        leaf\n"
       "           1        8 ns        8 ns      leaf\n" +
           kHints.substr(0, kHints.size() - 1) + "  Esc back\n"},
      {"b goes back one view at a time", "Tab Down :c Down Down :c :b", "thread main (id 1, 1 of 2) | callers of leaf", ""},
      {"", "Tab Down :c Down Down :c :b :b", "thread main (id 1, 1 of 2) | functions, by exclusive", ""},
      {"a thread's outermost function has no callers but is a path of its own", ":c", "thread main (id 1, 1 of 2) | callers of main",
       " -- called from: 1 path, each caller under what it called, with main's figures\n"
       ">          1      100 ns       50 ns    main\n"
       " -- calls: its outermost activations merged, with what they called\n"
       "           1      100 ns       50 ns  - main\n"
       "           1       40 ns       17 ns    - a\n"
       "           1       15 ns        5 ns      - b\n"
       "           1       10 ns       10 ns          leaf\n"
       "           1        8 ns        8 ns        leaf\n"
       "           1       10 ns        6 ns    - leaf\n"
       "           1        4 ns        4 ns        write\n" +
           kHints.substr(0, kHints.size() - 1) + "  Esc back\n"},
  };
  for (const auto& c : cases) {
    // Several cases have an empty name, so the keys are what identifies a failing one.
    SCOPED_TRACE(std::string(c.name) + " [" + c.keys + "]");
    // Everything is built anew for each case, because the browser remembers folds, sort, thread
    // and cursor; no case may depend on the one before. The browser is declared last and so is
    // destroyed before the profile and names it was given.
    Traced traced;
    Names names(traced.script.symbols());
    Browser browser(traced.profile, names, "ombrel tui test.trace");
    // 20 rows leave 17 for the body after title, headings and status line. The longest expected
    // body, the callers of leaf, has 11 lines of text, so no case here scrolls. A larger traced
    // program could change that.
    browser.resize(20, 100);
    // press() returns false when the browser should quit, as q does outside the help. No key in
    // the table may do that.
    for (const Key& key : keys_of(c.keys)) EXPECT_TRUE(browser.press(key));
    const Screen screen = browser.screen();
    // An assertion that stops the test, because the checks below index into the lines. The
    // remaining cases are then not run.
    ASSERT_EQ(screen.lines.size(), 20u);
    for (const auto& line : screen.lines) EXPECT_LE(line.text.size(), 100u) << line.text;
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the line.
    EXPECT_EQ(screen.lines[0].text.rfind(c.title, 0), 0u) << screen.lines[0].text;
    // "..." at the end: the rest is the standard library's wording.
    const std::string shown = body(screen);
    // Both sides are cut to the length before the dots. If the screen shows less than that, substr
    // returns what there is and the comparison fails as it should.
    if (c.shown.size() > 3 && c.shown.ends_with("...")) {
      EXPECT_EQ(shown.substr(0, c.shown.size() - 3), c.shown.substr(0, c.shown.size() - 3)) << screen.text();
    } else if (!c.shown.empty()) {
      EXPECT_EQ(shown, c.shown) << screen.text();
    }
  }
}

TEST(Browser, HelpShowsTheKeysAndAnyKeyLeavesItAndQQuits) {
  Traced traced;
  Names names(traced.script.symbols());
  Browser browser(traced.profile, names, "ombrel tui test.trace");
  // The help is read from a single screen, so all of key_table() has to fit in 30 rows of 100
  // columns. A table that grows past this needs a larger size here.
  browser.resize(30, 100);
  EXPECT_TRUE(browser.press(Key::of('?')));
  const std::string help = browser.screen().text();
  // Every key, what it does on the same line.
  ASSERT_GE(ombrel::tui::key_table().size(), 10u);
  for (const auto& key : ombrel::tui::key_table()) {
    // The two spaces before and the one after tie the match to the key's own entry; without them a
    // one-letter key would be found inside some other word.
    const size_t at = help.find(std::string("  ") + key.keys + ' ');
    // Stops the test on a missing key, since substr would throw if it were given npos as its
    // start.
    ASSERT_NE(at, std::string::npos) << key.keys << " in\n" << help;
    // Searches only from the key to the end of its line, so a description standing beside another
    // key does not count. On a last line without a newline the length is huge, and substr limits
    // it to the text that is left.
    EXPECT_EQ(help.substr(at, help.find('\n', at) - at).find(key.does) != std::string::npos, true) << key.keys;
  }
  EXPECT_TRUE(browser.press(Key::of('q')));  // leaves the help, does not quit
  EXPECT_EQ(browser.screen().lines[2].style, Style::Cursor);
  EXPECT_FALSE(browser.press(Key::of('q')));
}

TEST(Browser, TheCursorStaysOnAScreenTooSmallForTheLines) {
  Traced traced;
  Names names(traced.script.symbols());
  Browser browser(traced.profile, names, "ombrel tui test.trace");
  browser.resize(6, 100);  // three lines of body
  // Draws the screen anew at each call, so the same lambda serves before and after PgUp.
  const auto shown = [&] { return body(browser.screen()); };
  for (const Key& key : keys_of("End")) browser.press(key);
  EXPECT_EQ(shown(),
            "           1        8 ns        8 ns        leaf\n"
            "           1       10 ns        6 ns    - leaf\n"
            ">          1        4 ns        4 ns        write\n" + kHints);
  for (const Key& key : keys_of("PgUp")) browser.press(key);
  EXPECT_EQ(shown(),
            ">          1       10 ns       10 ns          leaf\n"
            "           1        8 ns        8 ns        leaf\n"
            "           1       10 ns        6 ns    - leaf\n" + kHints);
  // The key hints and the tree's lines are all longer than 30 characters, so the status line and
  // the body are both put to the test.
  browser.resize(20, 30);  // narrow: lines cut to the width
  for (const auto& line : browser.screen().lines) EXPECT_LE(line.text.size(), 30u) << line.text;
}

// A time window can leave a thread without a frame: every key still does
// nothing harmful on an empty tree and an empty table.
TEST(Browser, AThreadWithNoFrameInTheWindowTakesEveryKey) {
  EventScript script;
  const auto events = script.parse("0 enter main\n10 enter a\n20 exit a\n30 exit main");
  BuildOptions options;
  // The last event is at 30, so a window that starts at 1000 contains none of the thread's frames.
  options.filters.from_ns = 1000;
  ProfileBuilder builder(options, &script.symbols());
  builder.add(ThreadInfo{1, true}, events);
  const Profile profile = builder.finish();
  // The thread must still be listed although it has no frames. Without it the keys would be tried
  // on a profile with no threads, which is a different case.
  ASSERT_EQ(profile.threads.size(), 1u);
  Names names(script.symbols());
  Browser browser(profile, names, "ombrel tui test.trace");
  browser.resize(10, 80);
  // The three strings go to the same browser, so each starts in the view where the one before
  // ended. '?' is followed by Esc because the help would otherwise fill the body that is checked
  // to be blank, and q is left out because press() would return false.
  for (const char* keys : {"Down Up End Home PgDn PgUp Enter Left Right :uexsc", "Tab Down End Enter Left :csx :/a Enter :nN",
                           "Tab :tT? Esc BS"}) {
    SCOPED_TRACE(keys);
    for (const Key& key : keys_of(keys)) EXPECT_TRUE(browser.press(key));
    const Screen screen = browser.screen();
    ASSERT_EQ(screen.lines.size(), 10u);
    // Only the body has to be blank. The title, the headings and the status line may hold text,
    // such as the message of a search without a match.
    for (size_t i = 2; i + 1 < screen.lines.size(); ++i) EXPECT_EQ(trimmed(screen.lines[i].text), "") << screen.text();
  }
}

}  // namespace
