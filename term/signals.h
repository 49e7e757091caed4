#pragma once

#include "term/sys.h"

namespace term {

/// Turns SIGINT and SIGTERM into a byte on a pipe. The handler only writes that byte and
/// resets its own signal to the default, so a second signal has the default effect.
class quitSignals {
 public:
  /// Creates the pipe and installs the handlers; returns an errno value or 0.
  int install();
  /// Puts the default effect back for both signals (from now on they end the process).
  void restoreDefaults();
  /// The read end, readable once a signal arrived.
  int fd() const { return pipe_.read.get(); }
  ~quitSignals();

 private:
  Pipe pipe_;
  bool installed_ = false;
};

/// Turns SIGWINCH into a byte on a pipe.
class resizeSignals {
 public:
  /// Creates the pipe and installs the handler; returns an errno value or 0.
  int install();
  /// Puts the default disposition back.
  void restoreDefaults();
  /// The read end, readable once a size change arrived.
  int fd() const { return pipe_.read.get(); }
  /// Reads and discards every byte waiting, merging the signals that arrived meanwhile.
  void drain();
  ~resizeSignals();

 private:
  Pipe pipe_;
  bool installed_ = false;
};

}  // namespace term
