#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace term {

/// A message delivered to the model; an empty `std::any` is the empty message.
using Msg = std::any;

/// What a tick command waits for and yields: `make` of the moment of firing, once
/// `deadline` has passed.
struct tickCommand {
  std::chrono::steady_clock::time_point deadline;
  std::function<Msg(std::chrono::system_clock::time_point)> make;
};

/// The quit command's own kind, made by `quit`.
struct quitCommand {};

/// A deferred action run off the update path that yields one message or none: a plain
/// command, made from any function that returns a message; a tick command, made by
/// `tick`, which the loop waits for on its own clock instead of on a thread; or the quit
/// command, made by `quit`, on which the loop ends without running anything. An empty
/// command is no command.
class Cmd {
 public:
  /// No command.
  Cmd() = default;
  /// No command.
  Cmd(std::nullptr_t) {}  // NOLINT: implicit, as `return nullptr` reads
  /// A plain command that runs `f`; an empty `std::function` is no command.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Cmd> &&
                                              std::is_convertible_v<std::invoke_result_t<F&>, Msg>>>
  Cmd(F f) : run_(std::move(f)) {}  // NOLINT: implicit, so a lambda is a command
  /// A tick command.
  explicit Cmd(tickCommand t) : tick_(std::move(t)) {}
  /// The quit command.
  explicit Cmd(quitCommand) : quits_(true) {}

  /// Whether this is a command at all.
  explicit operator bool() const {
    return quits_ || tick_.has_value() || static_cast<bool>(run_);
  }
  /// Runs the command on the calling thread; a tick sleeps until its deadline first, and
  /// the quit command yields the quit message.
  Msg operator()() const;
  /// The tick, when this is a tick command; null otherwise.
  const tickCommand* tick() const { return tick_ ? &*tick_ : nullptr; }
  /// Whether this is the quit command.
  bool quits() const { return quits_; }

 private:
  std::function<Msg()> run_;
  // Held in place: a spinner makes one tick command per frame, and it is copied seldom.
  std::optional<tickCommand> tick_;
  bool quits_ = false;
};

/// A named key press decoded from terminal input ("q", "ctrl+c", "alt+q", "[pasted]").
struct keyPressMsg {
  std::string name;
};

/// Decoded input that is no key press: a mouse report, a focus change, an unrecognised
/// escape sequence or bytes that form no character. The bytes are kept as read.
struct unknownInputMsg {
  std::string bytes;
};

/// The terminal's size, delivered after the painter has taken it.
struct resizeMsg {
  int columns = 0;
  int rows = 0;
};

/// The terminal's answer to a cursor position query (CSI 6 n): the cursor's row and
/// column, from 1; taken by the loop, never reaches the model.
struct cursorReportMsg {
  int row = 0;
  int column = 0;
};

/// What the terminal says it is, answering the query CSI > 0 q with DCS > | name ST
/// ("XTerm(379)", "tmux 3.3a"); taken by the loop, never reaches the model.
struct terminalNameMsg {
  std::string name;
};

/// Ends the loop; never reaches the model.
struct quitMsg {
  /// The signal that asked for the end (SIGINT, SIGTERM), or 0 for the quit command.
  int signal = 0;
};

/// Commands to start concurrently; never reaches the model.
struct batchMsg {
  std::vector<Cmd> cmds;
};

/// The commands of `cmds` without the empty ones: no command when none remains, the one
/// command itself when exactly one remains, otherwise a command yielding a `batchMsg`.
Cmd batch(std::vector<Cmd> cmds);

/// A command that waits until `delay` after the moment it was built (not when it starts)
/// and yields `make` applied to the moment of firing.
Cmd tick(std::chrono::nanoseconds delay,
         std::function<Msg(std::chrono::system_clock::time_point)> make);

/// The command that yields the quit message.
Cmd quit();

}  // namespace term
