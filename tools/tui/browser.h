// What the terminal browser shows and how keys change it, without a
// terminal: the panes (a thread's call tree, its function table, one
// function's callers and callees, the help), which nodes are expanded, the
// cursor and the scrolling, the sort key, the search, the thread shown. The
// drawing (curses_screen.cpp) only puts screen() on the terminal and hands
// keys to press(), so everything a user can do is tested here on text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "call_tree.h"
#include "report.h"
#include "symbols.h"

namespace ombrel::tui {

struct Key {
  enum Special { None, Up, Down, PageUp, PageDown, Home, End, Left, Right, Enter, Escape, Backspace, Tab };
  Special special = None;
  char character = 0;  // a printable ASCII character when special is None
  static Key of(char c) { return Key{None, c}; }
};

enum class Style { Normal, Heading, Cursor, Match, Status };

struct ScreenLine {
  std::string text;  // at most the screen's width, in columns
  Style style = Style::Normal;
};

// One line per row of the terminal, top to bottom.
struct Screen {
  std::vector<ScreenLine> lines;
  std::string text() const;  // the lines joined, each ended by '\n', for tests
};

class Browser {
 public:
  // `profile` and `names` must outlive the browser; `title` heads the screen.
  Browser(const profile::Profile& profile, const profile::Names& names, std::string title);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  void resize(size_t rows, size_t columns);
  // False once the user has asked to quit.
  bool press(const Key& key);
  Screen screen() const;

  struct Outline;  // browser.cpp
  struct Pane;

 private:
  void open_thread(size_t index);
  void open_callers(profile::FrameKind kind, uint64_t address);
  Pane& pane();
  const Pane& pane() const;
  void search(bool forward, bool from_next);
  void ensure_visible();
  size_t body_rows() const;
  bool press_prompt(const Key& key);

  const profile::Profile& profile_;
  const profile::Names& names_;
  std::string title_;
  size_t rows_ = 24, columns_ = 80;
  std::vector<const profile::ThreadProfile*> threads_;  // main first, then by name, as the report
  size_t thread_ = 0;
  // Per thread its tree and table, kept while another is shown; callers
  // panes stack above them, the last shown.
  std::vector<std::unique_ptr<Pane>> trees_, tables_;
  std::vector<std::unique_ptr<Pane>> stack_;
  bool table_shown_ = false;
  // What every thread's trees (and callers views) and tables are sorted by:
  // a thread shown next is shown the same way.
  profile::SortKey tree_sort_ = profile::SortKey::Inclusive, table_sort_ = profile::SortKey::Exclusive;
  bool help_ = false;
  std::optional<std::string> prompt_;  // the search being typed
  std::string pattern_;                // the last search
  std::optional<std::regex> compiled_;
  std::string message_;                // until the next key
};

// What each key does, for the help screen and the manual page.
struct KeyHelp {
  const char* keys;
  const char* does;
};
const std::vector<KeyHelp>& key_table();
// The help screen's lines, one key per line.
const std::vector<std::string>& help_lines();

}  // namespace ombrel::tui
