// Paints random sequences of views and size reports and replays the painter's bytes on a
// cursor model: the cursor never goes above the frame's first line nor down where it
// cannot scroll, no line runs past the terminal's width, every frame leaves the cursor in
// column 1 of its last line, every row shows its line of the view with nothing stale
// beside or below it, and an unchanged view writes nothing.
//
// Input: segments split at NUL. A segment that starts with 0x01 is a size report (its next
// two bytes give columns 0-40 and rows 0-12); any other is a view, its bytes read as view
// tokens.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/cursor_model.h"
#include "fuzz/tokens.h"
#include "term/render/frame.h"
#include "term/render/width.h"

namespace {

// The view's lines as the painter keeps them: split at LF, the last `height` when known.
std::vector<std::string_view> frameLines(std::string_view view, int height) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (;;) {
    const size_t at = view.find('\n', from);
    if (at == std::string_view::npos) break;
    lines.push_back(view.substr(from, at - from));
    from = at + 1;
  }
  lines.push_back(view.substr(from));
  if (height > 0 && lines.size() > static_cast<size_t>(height))
    lines.erase(lines.begin(), lines.end() - height);
  return lines;
}

class session {
 public:
  explicit session(std::string_view input) : input_(input), model_(0) {}

  void resize(int columns, int rows) {
    term::takeFrameSize(st_, columns, rows);
    model_.resize(columns);
    log_ += "size " + std::to_string(columns) + "x" + std::to_string(rows) + "\n";
  }

  void paint(std::string_view view) {
    log_ += "view \"" + fuzz::quoted(view) + "\"\n";
    const term::frameState before = st_;
    const bool pending = term::framePending(st_, view);
    const std::string out = term::paintFrame(st_, view);
    if (!pending) {
      check(out.empty(), "a paint with nothing pending wrote something", out);
      check(st_.lastFrame == before.lastFrame && st_.linesPainted == before.linesPainted,
            "a paint with nothing pending changed the state", out);
      return;
    }
    const std::string fault = model_.feed(out);
    check(fault.empty(), fault, out);

    const std::vector<std::string_view> lines = frameLines(view, st_.height);
    const int count = static_cast<int>(lines.size());
    check(model_.row() == count - 1, "the cursor does not rest on the frame's last line", out);
    check(st_.linesPainted == count, "lines painted is not the frame's line count", out);
    // A terminal that reported a width of 0 is still a terminal: the next frame, and
    // whatever is written after the last one, start in column 1.
    if (st_.width > 0 || st_.terminal)
      check(model_.column() == 1, "the frame does not end in column 1", out);
    if (st_.width > 0) {
      for (int i = 0; i < count; ++i) {
        const std::string shown = term::cutToWidth(lines[static_cast<size_t>(i)], st_.width);
        if (model_.cells(i) != fuzz::cursorModel::render(shown, st_.width))
          check(false, "row " + std::to_string(i) + " does not show its line of the view", out);
      }
      for (int i = count; i < model_.rows(); ++i) {
        const std::vector<std::string> cells = model_.cells(i);
        const bool blank = std::all_of(cells.begin(), cells.end(),
                                       [](const std::string& c) { return c.empty(); });
        if (!blank) check(false, "row " + std::to_string(i) + " below the frame is not blank", out);
      }
    }
    check(term::paintFrame(st_, view).empty(), "painting the same view again wrote something",
          out);
  }

 private:
  void check(bool ok, const std::string& what, std::string_view out) {
    if (ok) return;
    fuzz::require(false,
                  what + "\n*** steps:\n" + log_ + "*** painted: \"" + fuzz::quoted(out) + "\"",
                  input_);
  }

  std::string_view input_;
  term::frameState st_;
  fuzz::cursorModel model_;
  std::string log_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  session s(input);
  size_t from = 0;
  while (from <= input.size()) {
    size_t at = input.find('\0', from);
    if (at == std::string_view::npos) at = input.size();
    const std::string_view seg = input.substr(from, at - from);
    from = at + 1;
    if (!seg.empty() && seg[0] == '\x01') {
      const int columns = seg.size() > 1 ? static_cast<unsigned char>(seg[1]) % 41 : 0;
      const int rows = seg.size() > 2 ? static_cast<unsigned char>(seg[2]) % 13 : 0;
      s.resize(columns, rows);
    } else {
      s.paint(fuzz::expandTokens(seg, fuzz::tokenSet::view));
    }
  }
  return 0;
}
