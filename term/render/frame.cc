#include "term/render/frame.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "term/render/width.h"

namespace term {

namespace {

// CSI n <final>, with the number left out when it is 1 or less: the terminal reads a
// missing parameter as 1, and the shorter form is what a terminal expects to see for one.
void appendCursorMove(std::string& out, int n, char final) {
  out += "\x1b[";
  if (n > 1) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;  // an int always fits in 16 digits
    out.append(digits, end);
  }
  out += final;
}

// The line that starts at `pos` in `view`, up to (not including) the next LF.
std::string_view lineAt(std::string_view view, size_t pos) {
  size_t end = view.find('\n', pos);
  if (end == std::string_view::npos) end = view.size();
  return view.substr(pos, end - pos);
}

// Appends `line` as it is shown at `width` columns: cut to the width, and followed by an
// erase to the end of the line when it does not fill it, so no rest of an older, longer
// line stays beside it. Without a width the line goes out as it is.
void appendLine(std::string& out, std::string_view line, int width) {
  if (width <= 0) {
    out += line;
    return;
  }
  // No character takes more cells than it has bytes, so a line of fewer bytes than the
  // width fits and leaves room; measuring it would change nothing.
  if (line.size() < static_cast<size_t>(width)) {
    out += line;
    out += "\x1b[0K";
    return;
  }
  int cells = displayWidth(line);
  if (cells > width) {
    std::string cut = cutToWidth(line, width);
    // Dropping a wide character at the edge can leave the cut line one cell short.
    cells = displayWidth(cut);
    out += cut;
  } else {
    out += line;
  }
  if (cells < width) out += "\x1b[0K";
}

}  // namespace

bool framePending(const frameState& st, std::string_view view) {
  return !view.empty() && view != st.lastFrame;
}

void takeFrameSize(frameState& st, int columns, int rows) {
  // Once per paint, however many sizes follow it: what the terminal holds is the frame
  // as it was written, at the width it was written for.
  if (!st.lastLines.empty()) {
    st.paintedCells.clear();
    for (const std::string& line : st.lastLines)
      st.paintedCells.push_back(st.paintedWidth > 0
                                    ? displayWidth(cutToWidth(line, st.paintedWidth))
                                    : displayWidth(line));
  } else {
    // A second size since the paint: the row the cursor had then, or at the size before,
    // says nothing of this one.
    st.cursorRow = 0;
  }
  // A place found for the size before is no place at this one.
  st.top = 0;
  st.width = columns;
  st.height = rows;
  st.terminal = true;
  st.lastFrame.clear();
  st.lastLines.clear();
}

void forgetFramePlace(frameState& st) {
  st.lastFrame.clear();
  st.lastLines.clear();
  st.linesPainted = 0;
  st.top = 0;
  st.cursorRow = 0;
  st.paintedCells.clear();
  st.staleCells.clear();
  st.staleOnPaint.clear();
}

std::string paintFrame(frameState& st, std::string_view view) {
  std::string out;
  paintFrameInto(out, st, view);
  return out;
}

void paintFrameInto(std::string& out, frameState& st, std::string_view view) {
  out.clear();
  if (!framePending(st, view)) return;

  out.reserve(view.size() + 64);
  // Placed after a resize: to the frame's first row, and away with everything below it,
  // the old frame as the terminal re-wrapped it included.
  const bool placed = st.top > 0;
  if (placed) {
    st.staleCells.swap(st.staleOnPaint);
    st.staleOnPaint.clear();
    if (st.top > 1) {
      appendCursorMove(out, st.top, 'H');
      out += "\x1b[0J";
    } else if (st.height == 1) {
      out += "\x1b[H\x1b[2K";
    } else {
      // An erase of the whole screen from its first cell is, to tmux, a clear that moves
      // the screen into its history, where it would stay as a stale frame: the first row
      // is left to the first line's own erase.
      out += "\x1b[2H\x1b[0J\x1b[H";
    }
  } else if (st.linesPainted > 1) {
    appendCursorMove(out, st.linesPainted - 1, 'A');
  }

  // Walk the lines in place instead of splitting into a list: only the count is needed up
  // front, for the height cut that keeps the last rows.
  size_t total = 1;
  for (size_t at = view.find('\n'); at != std::string_view::npos; at = view.find('\n', at + 1))
    ++total;
  size_t skip = 0;
  if (st.height > 0 && total > static_cast<size_t>(st.height))
    skip = total - static_cast<size_t>(st.height);
  size_t pos = 0;
  for (size_t i = 0; i < skip; ++i) pos = view.find('\n', pos) + 1;
  size_t count = total - skip;

  const bool firstAfterClear = st.lastFrame.empty() && !placed;
  // A terminal that does not know its columns (a serial console reports 0) gives nothing to
  // measure a line against: each line is erased from column 1 before it is written, which
  // takes all of an older, longer line and nothing of the new one, and the paint ends with
  // a carriage return, which reaches column 1 from wherever the last line ended.
  const bool blind = st.terminal && st.width <= 0;
  const size_t oldCount = st.lastLines.size();
  const size_t oldPainted = placed ? 0 : static_cast<size_t>(std::max(st.linesPainted, 0));
  const bool shrinks = count < oldPainted;
  bool erased = false;
  for (size_t i = 0; i < count; ++i) {
    std::string_view line = lineAt(view, pos);
    pos += line.size() + 1;
    const bool last = i + 1 == count;
    // A shrinking frame erases from its last line down, so that line is written even when
    // unchanged, or the erase would wipe it.
    if (i < oldCount && st.lastLines[i] == line && !(last && shrinks)) {
      // Below the old frame's last line the screen may have to scroll, which cursor down
      // never does; a line feed does.
      if (!last) out += i + 1 < oldPainted ? "\x1b[B" : "\r\n";
      continue;
    }
    // Only a frame that follows no known frame needs the carriage return: otherwise the
    // previous paint already left the cursor in the first column.
    if (i == 0 && firstAfterClear) out += '\r';
    // A line that fills the width leaves the cursor on its last cell, where the erase of a
    // shrinking frame would wipe that cell: the erase then comes first, from column 1. So
    // it does for every line when the width is unknown, as any line may fill it.
    if (last && shrinks &&
        (blind || (st.width > 0 && displayWidth(cutToWidth(line, st.width)) >= st.width))) {
      out += "\x1b[0J";
      erased = true;
    } else if (blind) {
      out += "\x1b[0K";
    }
    appendLine(out, line, st.width);
    if (!last) out += "\r\n";
    // The old line at this index has been compared, so its slot can take the new one now;
    // assigning in place keeps the strings' buffers from frame to frame.
    if (i < oldCount) {
      st.lastLines[i].assign(line);
    } else {
      st.lastLines.emplace_back(line);
    }
  }
  st.lastLines.resize(count);

  if (shrinks && !erased) out += "\x1b[0J";
  // Where the cursor ends: the frame's last row, or the screen's when the frame ran past it.
  if (st.cursorRow > 0 && st.height > 0) {
    const int start = placed ? st.top : std::max(1, st.cursorRow - (st.linesPainted - 1));
    st.cursorRow = std::min(st.height, start + static_cast<int>(count) - 1);
  } else {
    st.cursorRow = 0;
  }
  st.top = 0;
  st.paintedWidth = st.width;
  st.paintedHeight = st.height;
  st.linesPainted = static_cast<int>(count);
  if (blind) {
    out += '\r';
  } else {
    appendCursorMove(out, st.width, 'D');
  }

  st.lastFrame.assign(view);
}

}  // namespace term
