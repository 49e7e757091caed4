#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace e2e {

/// A cell's foreground colour exactly as the emulator stored it: the terminal's default,
/// an index into the 256-colour palette, or an RGB value.
struct color {
  enum class kind { terminalDefault, indexed, rgb };
  kind k = kind::terminalDefault;
  uint8_t index = 0;
  uint8_t red = 0, green = 0, blue = 0;

  /// The palette entry `i`.
  static color palette(uint8_t i);
  /// The 24-bit colour (r, g, b).
  static color fromRgb(uint8_t r, uint8_t g, uint8_t b);

  bool operator==(const color&) const = default;
};

/// Prints "default", "index 205" or "rgb(90,86,224)", so that failed checks read well.
std::ostream& operator<<(std::ostream& os, const color& c);

/// One cell of the emulated screen.
struct cell {
  /// The cell's characters in UTF-8; empty for a cell nothing was written to (or that
  /// was erased) and for the right half of a wide character.
  std::string text;
  /// Columns the character takes: 1, 2 for a wide character, 0 for the right half of one.
  int width = 1;
  color fg;
  bool bold = false;
};

/// A terminal emulator screen that is fed everything a program wrote to its terminal.
class screen {
 public:
  /// A blank screen of `rows` by `cols` with the cursor at the top left; with `reflow`
  /// (libvterm 0.3 and later, E2E_VTERM_REFLOW) a resize re-wraps its lines.
  screen(int rows, int cols, bool reflow = false);
  ~screen();
  screen(const screen&) = delete;
  screen& operator=(const screen&) = delete;

  /// Interprets `bytes` as terminal output, in order.
  void feed(std::string_view bytes);
  /// Changes the size to `rows` by `cols`, as the emulator does when its window changes.
  void resize(int rows, int cols);
  /// What the emulator answered to queries in what it was fed (a cursor position query's
  /// CSI row ; column R) since the last call, for the program's input.
  std::string takeAnswers();

  /// The text of row `r` (from 0): each cell's characters, a blank for a cell nothing
  /// was written to inside the row, and nothing after the last written cell, so written
  /// trailing spaces are kept while erased ones are not.
  std::string row(int r) const;
  /// Every row's text, without the empty rows at the bottom.
  std::vector<std::string> rows() const;
  /// The cell at row `r`, column `c` (both from 0).
  cell at(int r, int c) const;

  /// The cursor's row (from 0).
  int cursorRow() const;
  /// The cursor's column (from 0).
  int cursorCol() const;
  /// Whether the program left the cursor shown.
  bool cursorVisible() const { return cursorVisible_; }

  /// The number of rows.
  int height() const { return rows_; }
  /// The number of columns.
  int width() const { return cols_; }

 private:
  int rows_, cols_;
  VTerm* vt_ = nullptr;
  VTermScreen* vs_ = nullptr;
  bool cursorVisible_ = true;
  std::string answers_;
};

}  // namespace e2e
