#include "term/render/spinner.h"

#include <atomic>

namespace term {

const std::vector<std::string>& dotFrames() {
  static const std::vector<std::string> frames = {
      "\u28fe ", "\u28fd ", "\u28fb ", "\u28bf ", "\u287f ", "\u28df ", "\u28ef ", "\u28f7 ",
  };
  return frames;
}

spinner newSpinner() {
  static std::atomic<int64_t> lastId{0};
  spinner s;
  s.frames = dotFrames();
  s.id = ++lastId;
  return s;
}

Cmd spinnerFirstTick(const spinner& s) {
  spinnerTickMsg t{s.id, s.tag};
  return [t]() -> Msg { return t; };
}

bool acceptsTick(const spinner& s, const spinnerTickMsg& t) {
  if (t.id > 0 && t.id != s.id) return false;
  if (t.tag > 0 && t.tag != s.tag) return false;
  return true;
}

std::pair<spinner, Cmd> updateSpinner(spinner s, const spinnerTickMsg& t) {
  if (!acceptsTick(s, t)) return {std::move(s), nullptr};
  s.frame++;
  if (s.frame >= static_cast<int64_t>(s.frames.size())) s.frame = 0;
  s.tag++;
  spinnerTickMsg next{s.id, s.tag};
  Cmd cmd = tick(s.interval, [next](std::chrono::system_clock::time_point) -> Msg { return next; });
  return {std::move(s), std::move(cmd)};
}

// The cell is drawn at every frame, ten times a second, from a handful of frames: each
// frame's styled cell is kept, per thread, while the frame's text, style and capability stay.
const std::string& spinnerCell(const spinner& s, capability cap) {
  static const std::string outOfRange = "(error)";
  if (s.frame < 0 || s.frame >= static_cast<int64_t>(s.frames.size())) return outOfRange;
  thread_local std::vector<styledText> cells;
  const auto i = static_cast<size_t>(s.frame);
  if (cells.size() <= i) cells.resize(i + 1);
  return cells[i].get(s.style, s.frames[i], cap);
}


}  // namespace term
