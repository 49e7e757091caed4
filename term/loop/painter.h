#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "term/render/frame.h"

namespace term {

/// When the loop paints and what: the latest view stored, painted in place (term/render/
/// frame.h) at most once a frame period, and never while the shell has the terminal. It
/// writes nothing itself: the loop writes the frames it builds.
class painter {
 public:
  using clock = std::chrono::steady_clock;

  /// A painter whose frames are `period` apart at least; `start` counts as a paint, so the
  /// first frame comes one period later.
  painter(std::chrono::nanoseconds period, clock::time_point start);

  /// Makes `view` the pending view, replacing one not yet painted; "" is stored as " ".
  void storeView(std::string view);
  /// Takes a new terminal size: the next paint rewrites every line from its first column.
  void takeSize(int columns, int rows);
  /// When the pending view may be painted: a period after the last paint; nothing when
  /// no paint would write anything, or while paused.
  std::optional<clock::time_point> dueAt() const;
  /// The bytes of one paint of the pending view into `out`, which it replaces (empty when
  /// nothing is to be written); `now` becomes the time of the last paint when it paints.
  void paintInto(std::string& out, clock::time_point now);
  /// Holds the next paint until the terminal has said where its cursor is after a resize
  /// (`takePosition`), or until `until` (the first one given while it waits), when it
  /// paints in place as if it had no answer.
  void awaitPosition(clock::time_point until);
  /// Waits for the answer until `until` at least, when it still waits: a terminal that
  /// has answered an earlier query answers the last one too.
  void awaitLonger(clock::time_point until);
  /// Takes the cursor's row (from 1) that the terminal gave for the position query after
  /// the last resize; `guess` says whether the terminal re-wraps when no resize has shown
  /// it (term/render/reflow.h). Does nothing when no answer is awaited any more.
  void takePosition(int row, bool guess);
  /// Whether it paints: not while the shell has the terminal.
  bool paints() const { return !paused_; }
  /// Paints nothing until `resumeBelow`: the terminal belongs to the shell meanwhile.
  void pause();
  /// Paints again, the whole frame from the line the cursor is on, as on a new screen:
  /// the shell's lines above it stay. Does nothing unless paused.
  void resumeBelow();

 private:
  const std::chrono::nanoseconds period_;
  std::string pending_;
  frameState st_;
  bool paused_ = false;
  clock::time_point lastPaint_;
  std::optional<clock::time_point> awaitUntil_;
};

}  // namespace term
