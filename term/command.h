#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace term {

/// A message delivered to the model; an empty `std::any` is the empty message.
using Msg = std::any;

/// A deferred action run off the update path that yields one message or none.
/// An empty function is no command.
using Cmd = std::function<Msg()>;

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

/// What a tick command runs: wait until `deadline`, then yield `make` of the moment of
/// firing. The loop recognises it inside a Cmd, so that a tick waits on the loop's own
/// clock instead of holding a thread for its whole delay.
struct tickCommand {
  std::chrono::steady_clock::time_point deadline;
  std::function<Msg(std::chrono::system_clock::time_point)> make;
  /// Sleeps until the deadline and yields the message.
  Msg operator()() const;
};

/// A command that waits until `delay` after the moment it was built (not when it starts)
/// and yields `make` applied to the moment of firing.
Cmd tick(std::chrono::nanoseconds delay,
         std::function<Msg(std::chrono::system_clock::time_point)> make);

/// The command that yields the quit message.
Cmd quit();

}  // namespace term
