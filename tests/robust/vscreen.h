#pragma once

#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace robust {

/// A terminal emulator screen that is fed what the tool wrote to its terminal.
class vscreen {
 public:
  /// A blank screen of `rows` by `cols` with the cursor at the top left.
  vscreen(int rows, int cols);
  ~vscreen();
  vscreen(const vscreen&) = delete;
  vscreen& operator=(const vscreen&) = delete;

  /// Interprets `bytes` as terminal output.
  void feed(std::string_view bytes);
  /// The characters of row `r` (from 0), blanks trimmed at the right end.
  std::string row(int r) const;
  /// The cursor's row (from 0).
  int cursorRow() const;
  /// The cursor's column (from 0).
  int cursorCol() const;

 private:
  int rows_, cols_;
  VTerm* vt_ = nullptr;
  VTermScreen* vs_ = nullptr;
};

}  // namespace robust
