#pragma once

#include <termios.h>

#include <atomic>
#include <string>

#include "base/error.h"

namespace term {

/// The one owner of what the loop changes on the terminal: raw mode on the input, the
/// hidden cursor and bracketed paste on the output. It sets the input's modes itself and
/// hands out the output's sequences for the loop to write, since only the loop knows when
/// the output takes them. While an owner is alive, a `std::terminate` anywhere in the
/// process restores the terminal before the process aborts. Used by the loop's thread.
class terminalState {
 public:
  /// An owner for input `inFd` and output `outFd` (neither owned) that has changed nothing.
  terminalState(int inFd, int outFd);
  /// Gives the input its saved modes back if they are still changed.
  ~terminalState();
  terminalState(const terminalState&) = delete;
  terminalState& operator=(const terminalState&) = delete;

  /// Saves the input's attributes and switches it to raw mode; the error is the system's.
  base::Result<> enterRaw();
  /// The sequences that hide the cursor and then switch bracketed paste on, marked as on.
  std::string hideCursorAndPaste();
  /// Gives the input its saved modes back but for output processing, which stays off so
  /// that the frames still to be written reach the terminal as they are. Needs no output:
  /// the first thing the end does.
  void restoreInput();
  /// The sequences that undo the output's changes: the line erased, bracketed paste off,
  /// cursor shown and mouse reporting off (which a shell expects); marked as off.
  std::string endSequences();
  /// Every saved attribute back, output processing too. A failure is ignored.
  void restoreAttributes();

  /// The sequences of `endSequences`, but remembered, so that `resume` can set it all up
  /// again: the terminal goes back to the shell while the process is stopped. The caller
  /// writes them, then calls `giveInputBack`.
  std::string suspend();
  /// Every saved attribute back while suspended, raw mode remembered for `resume`.
  void giveInputBack();
  /// Sets up again what `suspend` undid and returns the sequences to write; nothing and
  /// false when nothing is suspended.
  bool resume(std::string& sequences);
  /// Raw mode set again and the sequences of what is on, without any change of state: the
  /// shell may have reset the terminal while the process was stopped from outside.
  std::string reassert();

 private:
  std::string undoSequences() const;
  std::string redoSequences();
  friend void restoreForTerminate();

  const int in_, out_;
  termios saved_{}, raw_{};
  // Atomic for the terminate handler, which may run on any thread.
  std::atomic<bool> rawOn_{false}, cursorHidden_{false}, pasteOn_{false}, suspended_{false};
};

/// What the terminate handler does before it aborts: restores the terminal of the live
/// owner, if there is one.
void restoreForTerminate();

}  // namespace term
