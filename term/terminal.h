#pragma once

#include <termios.h>

#include <atomic>
#include <mutex>

#include "base/error.h"

namespace term {

/// The one owner of what the loop changes on the terminal: raw mode on the input, the
/// hidden cursor and bracketed paste on the output. Each is undone in reverse order of
/// how it was set up, once, on every way out: `restore`, the destructor, or, while an
/// owner is alive, a `std::terminate` anywhere in the process, whose handler restores
/// before the process aborts.
class terminalState {
 public:
  /// An owner for input `inFd` and output `outFd` (neither owned) that has changed nothing.
  terminalState(int inFd, int outFd);
  /// Restores what is still changed.
  ~terminalState();
  terminalState(const terminalState&) = delete;
  terminalState& operator=(const terminalState&) = delete;

  /// Saves the input's attributes and switches it to raw mode; the error is the system's.
  base::Result<> enterRaw();
  /// Hides the cursor, then switches bracketed paste on.
  void hideCursorAndPaste();
  /// Undoes what was changed: bracketed paste off, cursor shown (and mouse reporting off,
  /// which a shell expects), then the saved attributes. A failure is ignored.
  void restore();

  /// As `restore`, but remembers what was on so that `resume` can set it up again: the
  /// terminal goes back to the shell while the process is stopped.
  void suspend();
  /// Sets up again what `suspend` undid; does nothing when nothing is suspended.
  /// Returns whether it did.
  bool resume();
  /// Raw mode, cursor and paste set again where they are on, without any change of
  /// state: the shell may have reset them while the process was stopped from outside.
  void reassert();

 private:
  void undoLocked();
  void redoLocked();
  friend void restoreForTerminate();

  const int in_, out_;
  std::mutex mu_;
  termios saved_{}, raw_{};
  // Atomic for the terminate handler, which reads them without the lock.
  std::atomic<bool> rawOn_{false}, cursorHidden_{false}, pasteOn_{false}, suspended_{false};
};

/// What the terminate handler does before it aborts: restores the terminal of the live
/// owner, if there is one, without taking its lock (the thread that ends the process may
/// hold it).
void restoreForTerminate();

}  // namespace term
