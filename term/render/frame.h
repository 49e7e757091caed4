#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace term {

/// What the painter remembers between frames.
struct frameState {
  std::string lastFrame;               ///< view painted last; cleared on a size change
  std::vector<std::string> lastLines;  ///< its lines after the height cut; cleared on a size change
  int linesPainted = 0;                ///< lines of the last frame; not cleared on a size change
  int width = 0, height = 0;           ///< terminal columns and rows; 0 = not reported or unknown
  /// A size has been reported, so the output is a terminal: even with its columns unknown
  /// (reported as 0), every paint erases what it overwrites and ends in column 1.
  bool terminal = false;

  // Where the frame is on the screen, for the repaint after a resize (term/render/reflow.h).
  /// When above 0, the row (from 1) the next paint starts at: it moves there, erases to
  /// the end of the screen and writes every line; 0 paints in place.
  int top = 0;
  /// The row (from 1) the cursor is on after the last paint, as far as known; 0 = unknown.
  int cursorRow = 0;
  /// The cells of each line of the last frame as it was written, and the size it was
  /// written for; kept across size changes.
  std::vector<int> paintedCells;
  int paintedWidth = 0, paintedHeight = 0;
  /// The cells of the lines (or the first rows of a line) of earlier frames that a resize
  /// pushed into the terminal's history, latest last, where a taller window may bring
  /// them back above the frame.
  std::vector<int> staleCells;
  /// What `staleCells` becomes once the frame placed after a resize is painted: a resize
  /// that comes before that paint places the frame again from `staleCells`, as nothing of
  /// the terminal's history changed hands in between but the rows the sizes moved.
  std::vector<int> staleOnPaint;
  /// What earlier resizes showed of the terminal: only a re-wrapping one can show itself.
  enum class wrapping { unknown, reflows };
  wrapping wraps = wrapping::unknown;
};

/// Pure: the bytes one paint of `view` writes (empty when nothing is to be written), updating
/// `st`. `view` is the pending view ("" means none pending). Exactly the algorithm of the painter.
std::string paintFrame(frameState& st, std::string_view view);

/// `paintFrame` into `out`, which it replaces: a caller that paints frame after frame keeps
/// one buffer for them all.
void paintFrameInto(std::string& out, frameState& st, std::string_view view);

/// True when a paint of `view` with state `st` would write something: a view is pending and it
/// differs from the last frame.
bool framePending(const frameState& st, std::string_view view);

/// The state after a size report: new width and height, the last frame and its lines forgotten
/// so that the next paint rewrites every line from its first column; lines painted is kept.
/// A 0 is a size the terminal does not know: no cut along it, and the screen stays whole.
/// The cells of the last frame's lines are kept for the frame's place after the resize.
void takeFrameSize(frameState& st, int columns, int rows);

/// The state of a painter whose cursor stands below whatever was on the screen, as on a
/// new screen: nothing painted above it, nothing known of where it is.
void forgetFramePlace(frameState& st);

}  // namespace term
