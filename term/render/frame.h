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
void takeFrameSize(frameState& st, int columns, int rows);

}  // namespace term
