#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

/// A terminal emulator that a test feeds the tool's output to, in order, and whose
/// answers to queries (the cursor position) the test types back: libvterm in this
/// process, or tmux in a server of its own. Every call returns once the emulator has
/// taken in everything fed before it, so a resize comes between the same bytes in every
/// run.
class emulator {
 public:
  virtual ~emulator() = default;

  /// Interprets `bytes` as terminal output.
  virtual void feed(std::string_view bytes) = 0;
  /// Changes the size, as the emulator does when its window changes.
  virtual void resize(int rows, int cols) = 0;
  /// What the emulator answered since the last call, for the program's input.
  virtual std::string takeAnswers() = 0;
  /// The rows on the screen, the blanks at their ends and the blank rows at the bottom
  /// left out.
  virtual std::vector<std::string> screenRows() = 0;
  /// Its history and then the screen, as `screenRows`; the screen alone when it keeps no
  /// history.
  virtual std::vector<std::string> everything() = 0;
  /// The cursor's row on the screen (from 0).
  virtual int cursorRow() = 0;
  /// Whether it keeps the lines that go off the top, so `everything` holds them.
  virtual bool keepsHistory() const = 0;
};

/// libvterm, which keeps no history; with `reflow` (libvterm 0.3 and later,
/// E2E_VTERM_REFLOW) a resize re-wraps its lines, without it they are cut. With a `name`
/// it answers the query of its name (CSI > 0 q) with that name, as xterm does; libvterm
/// itself does not answer it.
std::unique_ptr<emulator> libvtermEmulator(int rows, int cols, bool reflow, std::string name = "");

/// A tmux server of its own, on a socket of its own, with one session whose window has
/// the size it is given; killed, with what runs in it, when it goes.
class tmuxServer {
 public:
  /// Starts the session, `cols` by `rows`, its one pane running the shell command `pane`.
  tmuxServer(const std::string& pane, int cols, int rows);
  ~tmuxServer();
  tmuxServer(const tmuxServer&) = delete;
  tmuxServer& operator=(const tmuxServer&) = delete;

  /// Whether the session started.
  bool ok() const { return ok_; }
  /// Runs tmux with `args` against this server; whether it succeeded.
  bool run(const std::string& args) const;
  /// What tmux with `args` printed; "" when it failed.
  std::string output(const std::string& args) const;
  /// Resizes the window, as a window manager resizes a terminal's.
  void resize(int cols, int rows) const;
  /// The pane's lines, its history first with `history`, the blank ones at the end left
  /// out.
  std::vector<std::string> capture(bool history) const;

 private:
  std::string socket_;
  bool ok_ = false;
  static inline int count_ = 0;
};

/// tmux, which re-wraps its lines on a resize and keeps a history: a private server whose
/// one pane relays what it is fed to its screen and what tmux types into it back.
/// Nothing when tmux cannot be started.
std::unique_ptr<emulator> tmuxEmulator(int rows, int cols);

/// xterm.js headless, which re-wraps its lines on a resize and keeps a history, run by
/// node from the sources Debian ships (node-xterm 5 and later; E2E_XTERM where the build
/// found them), with Unicode 11 widths. Nothing when it cannot be started or was not built.
std::unique_ptr<emulator> xtermjsEmulator(int rows, int cols);

/// The lines of `text`, split at '\n', the blank lines at the end left out.
std::vector<std::string> linesOf(const std::string& text);
/// What the shell command `command` printed on its standard output; "" when it failed.
std::string outputOf(const std::string& command);
/// `s` quoted for the shell.
std::string quoted(const std::string& s);

}  // namespace e2e
