#include "term/loop/painter.h"

#include <algorithm>
#include <utility>

#include "term/render/reflow.h"

namespace term {

painter::painter(std::chrono::nanoseconds period, clock::time_point start)
    // A period below one nanosecond would make the spacing of frames meaningless.
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)), lastPaint_(start) {}

void painter::storeView(std::string view) {
  if (view.empty()) {
    // assign(1, ' ') rather than = " ": the latter trips a false -Wrestrict of g++ 12 at -O3.
    pending_.assign(1, ' ');
  } else {
    pending_ = std::move(view);
  }
}

void painter::takeSize(int columns, int rows) { takeFrameSize(st_, columns, rows); }

std::optional<painter::clock::time_point> painter::dueAt() const {
  if (paused_ || !framePending(st_, pending_)) return std::nullopt;
  if (awaitUntil_) return std::max(lastPaint_ + period_, *awaitUntil_);
  return lastPaint_ + period_;
}

void painter::awaitPosition(clock::time_point until) {
  // The first deadline holds: a storm of resizes must not hold the screen for its length.
  if (!awaitUntil_) awaitUntil_ = until;
}

void painter::awaitLonger(clock::time_point until) {
  if (awaitUntil_ && *awaitUntil_ < until) awaitUntil_ = until;
}

void painter::takePosition(int row, bool guess) {
  if (!awaitUntil_) return;
  awaitUntil_.reset();
  placeFrame(st_, row, guess);
}

void painter::paintInto(std::string& out, clock::time_point now) {
  out.clear();
  if (paused_) return;
  if (awaitUntil_) {
    // No answer in time: the frame is painted where it would be on a terminal that cuts
    // its lines, and where the cursor is is no longer known.
    awaitUntil_.reset();
    st_.cursorRow = 0;
  }
  paintFrameInto(out, st_, pending_);
  if (!out.empty()) {
    pending_.clear();
    lastPaint_ = now;
  }
}

void painter::pause() {
  paused_ = true;
  awaitUntil_.reset();
}

void painter::resumeBelow() {
  if (!paused_) return;
  paused_ = false;
  // The cursor stands below the shell's lines: nothing painted is above it any more.
  if (pending_.empty()) pending_ = st_.lastFrame;
  forgetFramePlace(st_);
}

}  // namespace term
