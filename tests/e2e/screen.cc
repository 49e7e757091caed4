/*
 * Feeds terminal output to libvterm and reads the resulting grid back as text, colours and a
 * cursor position. The constructor hooks up two callbacks that write into the object itself:
 * cursor visibility goes to cursorVisible_, and replies to queries gather in answers_ until
 * takeAnswers empties it. feed and resize change the emulator's state, at converts one libvterm
 * cell, and row and rows build their text from at.
 */
#include "tests/e2e/screen.h"

#include <vterm.h>

namespace e2e {

namespace {

// The size of `cp` picks the sequence length: U+2588 lies below 0x10000 and becomes the three
// bytes E2 96 88.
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

int onTermProp(VTermProp prop, VTermValue* value, void* user) {
  // `user` is the address of the screen's cursorVisible_, as passed in the constructor.
  if (prop == VTERM_PROP_CURSORVISIBLE) *static_cast<bool*>(user) = value->boolean != 0;
  return 1;
}

// By name: libvterm releases differ in how many callbacks the record holds.
VTermScreenCallbacks makeCallbacks() {
  VTermScreenCallbacks callbacks{};
  callbacks.settermprop = onTermProp;
  return callbacks;
}

// libvterm keeps a pointer to this record, not a copy, so it must outlive every screen.
const VTermScreenCallbacks kCallbacks = makeCallbacks();

}  // namespace

color color::palette(uint8_t i) {
  color c;
  c.k = kind::indexed;
  c.index = i;
  return c;
}

color color::fromRgb(uint8_t r, uint8_t g, uint8_t b) {
  color c;
  c.k = kind::rgb;
  c.red = r;
  c.green = g;
  c.blue = b;
  return c;
}

std::ostream& operator<<(std::ostream& os, const color& c) {
  switch (c.k) {
    case color::kind::terminalDefault:
      return os << "default";
    case color::kind::indexed:
      return os << "index " << int(c.index);
    case color::kind::rgb:
      return os << "rgb(" << int(c.red) << "," << int(c.green) << "," << int(c.blue) << ")";
  }
  return os;
}

screen::screen(int rows, int cols, bool reflow) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  vs_ = vterm_obtain_screen(vt_);
#ifdef E2E_VTERM_REFLOW
  vterm_screen_enable_reflow(vs_, reflow);
#else
  (void)reflow;
#endif
  // Registered before the reset, so that the cursor state the reset announces is received. Both
  // callbacks hold addresses of members, so the object must not move; the deleted copy constructor
  // rules that out.
  vterm_screen_set_callbacks(vs_, &kCallbacks, &cursorVisible_);
  vterm_screen_reset(vs_, 1);
  vterm_output_set_callback(
      vt_, [](const char* s, size_t len, void* user) { static_cast<std::string*>(user)->append(s, len); },
      &answers_);
}

void screen::resize(int rows, int cols) {
  vterm_set_size(vt_, rows, cols);
  vterm_screen_flush_damage(vs_);
  rows_ = rows;
  cols_ = cols;
}

std::string screen::takeAnswers() {
  std::string out;
  out.swap(answers_);
  return out;
}

screen::~screen() { vterm_free(vt_); }

void screen::feed(std::string_view bytes) {
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(vs_);
}

cell screen::at(int r, int c) const {
  VTermScreenCell vc{};
  cell out;
  // A position outside the grid gives the default cell: no text, width 1, default colour.
  if (vterm_screen_get_cell(vs_, VTermPos{r, c}, &vc) == 0) return out;
  if (vc.chars[0] == kWideContinuation) {
    out.width = 0;
  } else {
    // One cell can hold a base character and its combining marks; a zero entry or the array's end
    // finishes the list.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && vc.chars[i] != 0; ++i)
      appendUtf8(out.text, vc.chars[i]);
    out.width = vc.width;
  }
  // Kept raw: the tests check which palette entry or RGB value the program chose, so
  // nothing here converts one into the other.
  if (VTERM_COLOR_IS_DEFAULT_FG(&vc.fg))
    out.fg = color{};
  else if (VTERM_COLOR_IS_INDEXED(&vc.fg))
    out.fg = color::palette(vc.fg.indexed.idx);
  else
    out.fg = color::fromRgb(vc.fg.rgb.red, vc.fg.rgb.green, vc.fg.rgb.blue);
  out.bold = vc.attrs.bold != 0;
  return out;
}

std::string screen::row(int r) const {
  std::string text;
  size_t keep = 0;  // length of `text` up to its last written cell
  for (int c = 0; c < cols_;) {
    cell x = at(r, c);
    if (x.width == 0) {  // a stray right half: the left half was overwritten
      ++c;
      continue;
    }
    if (x.text.empty()) {
      text += ' ';
    } else {
      text += x.text;
      keep = text.size();
    }
    c += x.width;
  }
  // Cells "a", unwritten, "b", unwritten give "a b " with keep at 3, so the result is "a b".
  text.resize(keep);
  return text;
}

std::vector<std::string> screen::rows() const {
  std::vector<std::string> out;
  // Empty rows between written ones stay, so an index in the result is also the screen row.
  for (int r = 0; r < rows_; ++r) out.push_back(row(r));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

int screen::cursorRow() const {
  VTermPos p;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.row;
}

int screen::cursorCol() const {
  VTermPos p;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.col;
}

}  // namespace e2e
