#pragma once

#include <string>
#include <vector>

#include "tests/e2e/screen.h"
#include "tests/shots/palette.h"

namespace shots {

/// The cells a picture shows: whole rows, each `cols` cells long (a shorter row is blank
/// to its end), as the terminal emulator holds them.
struct grid {
  int cols = 0;
  std::vector<std::vector<e2e::cell>> rows;
};

/// The picture's background, a dark one as in most terminals.
inline constexpr rgb kBackground{0x16, 0x18, 0x1d};
/// The colour of cells in the terminal's default foreground.
inline constexpr rgb kForeground{0xe6, 0xe6, 0xe6};

/// Cell geometry in tenths of a pixel: a cell is 8.4 by 17 pixels, its text's baseline
/// 13 pixels below its top, and the picture has a margin of 12 pixels all round.
inline constexpr int kCellWidth = 84;
/// The height of one row, in tenths of a pixel.
inline constexpr int kRowHeight = 170;
/// How far below a row's top its text's baseline lies, in tenths of a pixel.
inline constexpr int kBaseline = 130;
/// The margin around the cells, in tenths of a pixel.
inline constexpr int kMargin = 120;

/// The grid as an SVG document on a dark background: every written cell's characters in
/// a monospace font at the cell's own column (a wide character takes two), in the cell's
/// foreground colour (the palette as xterm has it), bold ones in bold; blank cells are
/// left out. The same grid always gives the same bytes.
std::string svgOf(const grid& g);

/// `text` with the five characters that XML gives a meaning (& < > " ') written as
/// entities, and control characters, which XML 1.0 cannot hold, as U+FFFD.
std::string xmlEscaped(const std::string& text);

}  // namespace shots
