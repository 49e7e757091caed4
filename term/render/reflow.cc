#include "term/render/reflow.h"

#include <algorithm>
#include <cstdlib>

namespace term {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The rows a line of `cells` cells takes at `width`: one on a terminal that cuts, as many
// as its cells fill on one that re-wraps.
int rowsOf(int cells, int width, bool reflows) {
  if (!reflows || width <= 0) return 1;
  return std::max(1, (cells + width - 1) / width);
}

// The rows the frame's lines above the cursor take at the current width.
int rowsAbove(const frameState& st, bool reflows) {
  int rows = 0;
  for (size_t i = 0; i + 1 < st.paintedCells.size(); ++i)
    rows += rowsOf(st.paintedCells[i], st.width, reflows);
  return rows;
}

// Counts the frame's first `rows` rows as gone into the history, after the stale rows
// already there: its whole lines, and of a line cut there the cells of its rows that went.
void pushStale(std::vector<int>& stale, const frameState& st, int rows, bool reflows) {
  for (size_t i = 0; i + 1 < st.paintedCells.size() && rows > 0; ++i) {
    const int cells = st.paintedCells[i];
    const int r = rowsOf(cells, st.width, reflows);
    stale.push_back(r <= rows ? cells : rows * st.width);
    rows -= r;
  }
}

// Takes back the stale lines that fit in the `room` rows above the frame, latest first,
// as the history gives them back; returns the rows they take.
int takeStaleBack(std::vector<int>& stale, int width, int room, bool reflows) {
  int rows = 0;
  while (!stale.empty()) {
    const int r = rowsOf(stale.back(), width, reflows);
    if (rows + r > room) break;
    rows += r;
    stale.pop_back();
  }
  return rows;
}

}  // namespace

reflowEnv readReflowEnv() {
  return {envValue("TMUX"),       envValue("TERM"),        envValue("TERM_PROGRAM"),
          envValue("VTE_VERSION"), envValue("WT_SESSION"), envValue("KITTY_WINDOW_ID"),
          envValue("KONSOLE_VERSION"), envValue("XTERM_VERSION")};
}

bool reflowsByEnvironment(const reflowEnv& env) {
  // The names whose lines are known; an emulator built on a library that can do either
  // (libvterm names itself so) says nothing by its name.
  if (env.name.starts_with("XTerm(")) return false;
  if (env.name.starts_with("tmux ")) return true;
  // A multiplexer's or a named emulator's word comes before TERM, which they set as they like.
  if (!env.tmux.empty() || !env.vteVersion.empty() || !env.wtSession.empty() ||
      !env.kittyWindowId.empty() || !env.konsoleVersion.empty() || !env.termProgram.empty())
    return true;
  if (!env.xtermVersion.empty() || env.term == "linux") return false;
  return true;
}

void placeFrame(frameState& st, int row, bool guess) {
  // What this resize shows: with the rows of the size the frame was painted for, only a
  // terminal that re-wraps moves the cursor when the columns change. One that re-wraps
  // may also keep it on its row and push the rows above into its history, as tmux does,
  // so a cursor that stayed shows nothing.
  if (st.wraps == frameState::wrapping::unknown && st.cursorRow > 0 &&
      st.paintedHeight == st.height && st.paintedWidth != st.width && row != st.cursorRow)
    st.wraps = frameState::wrapping::reflows;
  bool reflows = guess;
  if (st.wraps != frameState::wrapping::unknown) reflows = st.wraps == frameState::wrapping::reflows;
  // Every placement until the paint starts from the history as that paint left it: the
  // sizes in between moved rows in and out of it, they changed none of its lines.
  st.staleOnPaint = st.staleCells;
  int top = row - rowsAbove(st, reflows);
  if (top < 1) {
    // Rows above the screen's first are in the terminal's history: out of reach, and
    // stale there once the frame is painted anew.
    pushStale(st.staleOnPaint, st, 1 - top, reflows);
    top = 1;
  } else {
    // A taller window brings back the latest rows of the history first: those are the
    // stale rows, just above the frame.
    top -= takeStaleBack(st.staleOnPaint, st.width, top - 1, reflows);
  }
  st.top = top;
  st.cursorRow = row;
}

}  // namespace term
