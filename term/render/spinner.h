#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "term/command.h"
#include "term/render/style.h"

namespace term {

/// A tick of a spinner: the identity of the spinner that armed it and its tick tag then.
struct spinnerTickMsg {
  int64_t id = 0;
  int64_t tag = 0;
};

/// A spinner's state: frames, interval and style, and where it stands.
struct spinner {
  std::vector<std::string> frames;
  std::chrono::milliseconds interval{100};
  term::style style;
  int64_t frame = 0;
  int64_t id = 0;
  int64_t tag = 0;
};

/// The eight frames of the dot spinner, each a braille character and a space.
const std::vector<std::string>& dotFrames();

/// A new spinner with the dot frames, a 100 ms interval, no style and the next identity
/// from a process-wide counter whose first value is 1.
spinner newSpinner();

/// A command that yields at once a tick for `s` with its current tag.
Cmd spinnerFirstTick(const spinner& s);

/// Whether `s` accepts the tick `t`: a positive identity or tag must match its own.
bool acceptsTick(const spinner& s, const spinnerTickMsg& t);

/// Handles a tick: when accepted, the next frame, tag + 1 and the next tick, due one
/// interval from now; otherwise `s` unchanged and no command.
std::pair<spinner, Cmd> updateSpinner(spinner s, const spinnerTickMsg& t);

/// The spinner cell: the current frame with the spinner's style applied under `cap` (by
/// default the text capability of this process), or "(error)" for a frame index out of
/// range. The reference holds until the thread's next call with the same frame.
const std::string& spinnerCell(const spinner& s, capability cap = processTextCapability());

}  // namespace term
