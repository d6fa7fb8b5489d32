#include "curses_screen.h"

#include <curses.h>
#include <term.h>
// term.h names each terminal capability as a macro; this one is a field here.
#undef lines
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "output.h"

namespace ombrel::tui {

namespace {

Key key_of(int code) {
  switch (code) {
    case KEY_UP: return {Key::Up};
    case KEY_DOWN: return {Key::Down};
    case KEY_PPAGE: return {Key::PageUp};
    case KEY_NPAGE: return {Key::PageDown};
    case KEY_HOME: return {Key::Home};
    case KEY_END: return {Key::End};
    case KEY_LEFT: return {Key::Left};
    case KEY_RIGHT: return {Key::Right};
    case KEY_ENTER:
    case '\n':
    case '\r': return {Key::Enter};
    case 27: return {Key::Escape};
    case KEY_BACKSPACE:
    case 127:
    case 8: return {Key::Backspace};
    case '\t': return {Key::Tab};
    case 3: return Key::of('q');  // Ctrl-C: the terminal is in raw mode, so it arrives as a key
    default: break;
  }
  if (code >= 0x20 && code < 0x7f) return Key::of(static_cast<char>(code));
  return {};
}

attr_t attribute_of(Style style) {
  switch (style) {
    case Style::Heading: return A_BOLD;
    case Style::Cursor: return A_REVERSE;
    case Style::Match: return A_UNDERLINE;
    case Style::Status: return A_REVERSE;
    case Style::Normal: break;
  }
  return A_NORMAL;
}

// Leaves curses however the loop ends, so that the shell gets its terminal back.
struct Session {
  SCREEN* screen;
  ~Session() {
    endwin();
    delscreen(screen);
  }
};

}  // namespace

void require_terminal() {
  if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1) {
    profile::fail("tui", "standard input and output", "not a terminal; 'ombrel report' prints the same figures",
                  kUsage);
  }
}

void run_on_terminal(Browser& browser) {
  require_terminal();
  std::setlocale(LC_ALL, "");
  // Esc alone is a key here, not the start of a sequence to wait a second for.
  if (std::getenv("ESCDELAY") == nullptr) set_escdelay(25);
  // Whether curses knows the terminal is asked first: a newterm that fails
  // keeps what it had begun to set up.
  int known = 0;
  SCREEN* screen = nullptr;
  if (setupterm(nullptr, STDOUT_FILENO, &known) == OK) {
    del_curterm(cur_term);
    screen = newterm(nullptr, stdout, stdin);
  }
  if (screen == nullptr) {
    const char* term = std::getenv("TERM");
    profile::fail("TERM", term ? term : "", "curses cannot drive this terminal; set TERM to the terminal's type",
                  kUsage);
  }
  Session session{screen};
  raw();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  for (;;) {
    browser.resize(static_cast<size_t>(LINES), static_cast<size_t>(COLS));
    erase();
    const Screen shown = browser.screen();
    for (size_t row = 0; row < shown.lines.size() && row < static_cast<size_t>(LINES); ++row) {
      const attr_t attribute = attribute_of(shown.lines[row].style);
      attron(attribute);
      mvaddstr(static_cast<int>(row), 0, shown.lines[row].text.c_str());
      attroff(attribute);
    }
    refresh();
    const int code = getch();
    if (code == KEY_RESIZE || (code == ERR && errno == EINTR)) continue;
    if (code == ERR) break;  // the terminal went away
    if (!browser.press(key_of(code))) break;
  }
}

}  // namespace ombrel::tui
