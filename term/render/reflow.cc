#include "term/render/reflow.h"

#include <algorithm>
#include <cstdlib>

namespace term {

namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The rows the frame's lines above the cursor take at `width`: one each on a terminal that
// cuts, as many as the line's cells fill on one that re-wraps.
int rowsAbove(const frameState& st, bool reflows) {
  const int above = static_cast<int>(st.paintedCells.size()) - 1;
  if (above <= 0) return 0;
  if (!reflows || st.width <= 0) return above;
  int rows = 0;
  for (int i = 0; i < above; ++i) rows += std::max(1, (st.paintedCells[i] + st.width - 1) / st.width);
  return rows;
}

}  // namespace

reflowEnv readReflowEnv() {
  return {envValue("TMUX"),       envValue("TERM"),        envValue("TERM_PROGRAM"),
          envValue("VTE_VERSION"), envValue("WT_SESSION"), envValue("KITTY_WINDOW_ID"),
          envValue("KONSOLE_VERSION"), envValue("XTERM_VERSION")};
}

bool reflowsByEnvironment(const reflowEnv& env) {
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
  int top = row - rowsAbove(st, reflows);
  if (top < 1) {
    // Rows above the screen's first are in the terminal's history: out of reach, and
    // stale there once the frame is painted anew.
    st.staleRows += 1 - top;
    top = 1;
  } else {
    // A taller window brings back the latest rows of the history first: those are the
    // stale rows, just above the frame.
    const int back = std::min(st.staleRows, top - 1);
    st.staleRows -= back;
    top -= back;
  }
  st.top = top;
  st.cursorRow = row;
}

}  // namespace term
