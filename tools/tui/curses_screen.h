// The terminal browser on the terminal of standard input and output.
#pragma once

#include "browser.h"

namespace ombrel::tui {

// Throws Error (status 2) when standard input or output is not a
// terminal: checked before a long read, and again by run_on_terminal.
void require_terminal();

// Draws `browser` and hands it keys until the user quits, then leaves the
// terminal as it found it. Throws Error (status 2) when standard input or
// output is not a terminal, or curses cannot drive it (TERM unknown).
void run_on_terminal(Browser& browser);

}  // namespace ombrel::tui
