/*
 * Runs terminal output through libvterm and reads the outcome back as text. The constructor sets
 * up the emulator and its screen layer, feed() pushes bytes in, and the readers query the emulator
 * itself, so no copy of the screen is kept here.
 */
#include "tests/robust/vscreen.h"

#include <vterm.h>

namespace robust {

namespace {

// The thresholds pick the length: U+26A1 is below 0x10000 and becomes E2 9A A1.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The right half of a wide character holds this in its first slot.
constexpr uint32_t kWideContinuation = 0xFFFFFFFF;

}  // namespace

vscreen::vscreen(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  vs_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(vs_, 1);
}

// Freeing the VTerm also frees the screen obtained from it.
vscreen::~vscreen() { vterm_free(vt_); }

void vscreen::feed(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(vs_);
}

std::string vscreen::row(int r) const {
  std::string text;
  for (int c = 0; c < cols_; ++c) {
    VTermScreenCell vc{};
    if (vterm_screen_get_cell(vs_, VTermPos{r, c}, &vc) == 0) break;
    if (vc.chars[0] == kWideContinuation) continue;
    // A cell never written becomes a space, so that the text after it is not pulled left.
    if (vc.chars[0] == 0) {
      text += ' ';
      continue;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i] != 0; ++i)
      appendUtf8(text, vc.chars[i]);
  }
  // In an all-blank row the search gives npos, and npos + 1 wraps to 0, so everything is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

int vscreen::cursorRow() const {
  VTermPos p;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.row;
}

int vscreen::cursorCol() const {
  VTermPos p;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.col;
}

}  // namespace robust
