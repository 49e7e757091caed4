#pragma once

#include <string>

#include "term/render/frame.h"

namespace term {

// After each paint the cursor stands in column 1 of the frame's last line: the start of a
// line, which a terminal keeps the cursor at whether a resize re-wraps its lines (most
// emulators and multiplexers) or cuts them (xterm, the Linux console). The terminal's
// answer to a position query after a resize is therefore the row of that line, and the
// frame's first row follows from the rows its other lines take at the new width.

/// The environment values that say whether the terminal re-wraps its lines on a resize.
/// An unset variable is held as an empty text.
struct reflowEnv {
  std::string tmux{}, term{}, termProgram{}, vteVersion{}, wtSession{}, kittyWindowId{},
      konsoleVersion{}, xtermVersion{};
  /// What the terminal answered when asked its name (CSI > 0 q); empty when it did not.
  std::string name{};
};

/// Reads TMUX, TERM, TERM_PROGRAM, VTE_VERSION, WT_SESSION, KITTY_WINDOW_ID,
/// KONSOLE_VERSION and XTERM_VERSION.
reflowEnv readReflowEnv();

/// Whether a terminal with environment `env` re-wraps its lines on a resize, for when no
/// resize has shown it yet: xterm and the Linux console cut them, and so is any terminal
/// that says TERM=linux; everything else is taken to re-wrap, as nearly all do. The name
/// a terminal gave, xterm's or tmux's, comes first: it is the terminal itself speaking,
/// across SSH and sudo, which the variables do not cross, and inside a multiplexer, whose
/// pane is what speaks.
bool reflowsByEnvironment(const reflowEnv& env);

/// Places the frame after a resize, the cursor being on row `row` (from 1): the next paint
/// starts at the frame's first row as `row` shows it, or at row 1 when some of the frame
/// went into the terminal's history, and over the rows of an earlier frame that a taller
/// window brought back from there. `guess` says whether the terminal re-wraps when the
/// resizes so far have not shown it and it matters.
void placeFrame(frameState& st, int row, bool guess);

}  // namespace term
