#pragma once

#include <mutex>
#include <string>

#include "term/frame.h"
#include "term/painter.h"

namespace term {

/// What the painter's tests look at besides the bytes it writes: its state, read under its
/// lock.
struct painterProbe {
  /// A copy of the painter's frame state.
  static frameState state(const painter& p) {
    std::lock_guard lk(p.mu_);
    return p.st_;
  }
  /// The pending view ("" when none is pending).
  static std::string pendingView(const painter& p) {
    std::lock_guard lk(p.mu_);
    return p.pending_;
  }
};

}  // namespace term
