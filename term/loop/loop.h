#pragma once

// The UI loop, on the thread that calls run, and nothing else has a thread but commands:
//
//   one wait (loop.cc: epoll_pwait2 on an epoll set, so that a descriptor is asked for
//   its state when it changes rather than at every wake) over
//     the input terminal (input.h)    read once per wake, 256 bytes at most, decoded into
//                                     key presses (term/render/keys.h), each delivered
//     the signal pipe (signals.h)     SIGINT/SIGTERM end the run; SIGTSTP gives the
//                                     terminal back and stops, SIGCONT takes it again;
//                                     SIGWINCH -> size query -> resizeMsg, and a
//                                     position query (CSI 6 n) whose answer, taken out
//                                     of the keys, places the repaint (reflow.h)
//     the commands' eventfd           each command on a thread of its own (commands.h)
//                                     posts its message, or its fault, to one queue
//     the output's POLLOUT            only while part of a frame is unwritten (output.h)
//   and the earliest deadline as its timeout: a tick command's, the next frame's (the
//   painter, painter.h: one period after the last paint) and the key decoder's gap.
//
// A delivered message goes to Update, its command to the command threads (a tick waits
// in the loop, a quit ends it), and the new View to the painter. A due frame is built
// (term/render/frame.h) only when the output has taken the last one whole, so a view
// stored meanwhile replaces one not yet begun; it is written without waiting.
//
// The end: the input's modes first, then the last frame and the end sequences, written
// until they are out or a second has passed; a SIGINT or SIGTERM meanwhile, after one
// that ended the run, ends the process at once with the terminal restored.

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "term/command.h"

namespace term {

/// The three operations the loop calls on a model, erased so the loop knows nothing of it.
class programModel {
 public:
  virtual ~programModel() = default;
  /// The first command; called once before any message.
  virtual Cmd init() = 0;
  /// Replaces the model with the one `Update` returns for `msg`, and returns its command.
  virtual Cmd update(const Msg& msg) = 0;
  /// The screen text of the current model.
  virtual std::string view() = 0;
};

/// How a run ended.
struct runEnd {
  /// The loop's error, if any.
  std::optional<base::Error> err;
  /// Whether the model is still whole: not after a caught fault in the model's own code.
  bool modelKept = true;
  /// SIGINT or SIGTERM when its arrival ended the run; 0 otherwise.
  int signal = 0;
};

/// Runs the UI loop on `m` (reading standard input, or /dev/tty when that is no terminal,
/// and writing standard output) until it ends and the terminal is restored.
runEnd runLoop(programModel& m);

/// Adapts a model value with free functions Init(m), Update(m, msg) -> {model, Cmd} and
/// View(m) to the loop; the model stays the caller's.
template <class M>
class modelHolder final : public programModel {
 public:
  explicit modelHolder(M& m) : m_(m) {}
  Cmd init() override { return Init(m_); }
  Cmd update(const Msg& msg) override {
    // Update gets the model as its own value; moving it there saves a copy per message.
    // After a fault in Update the model is not used again, so a moved-from one is fine.
    auto [next, cmd] = Update(std::move(m_), msg);
    m_ = std::move(next);
    return cmd;
  }
  std::string view() override { return View(m_); }

 private:
  M& m_;
};

/// Runs the UI loop on `model`, which holds the final model afterwards unless the end
/// says it was not kept.
template <class M>
runEnd run(M& model) {
  modelHolder<M> holder(model);
  return runLoop(holder);
}

}  // namespace term
