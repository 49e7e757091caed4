#pragma once

// The UI loop's threads and what passes between them:
//   cycle (the caller of runLoop, loop.cc)  takes one message at a time from the handover
//     (handover.h), calls the model, stores each view in the painter, writes a due frame
//     with its next sleep (base/sleep.h), waits for tick commands on its own clock and
//     ends at a quit command without a thread.
//   input (listeners.cc)     key presses -> handover; woken by its own pipe at the end.
//   signals, jobs, sizes (listeners.cc)  SIGINT/SIGTERM -> quit message; SIGTSTP/SIGCONT
//     -> painter and terminal state directly; SIGWINCH -> size query -> resizeMsg; all
//     wait in one helper on their signal pipe and one shared stop pipe.
//   command runner, command (runner.cc)  each command on a detached thread, its message
//     -> handover.
//   frames (painter.cc)  paints what the cycle could not paint at once, one period later.
// Producers wait in the handover until the cycle takes their message; at the end it is
// closed, every wait drops, and the guards stop the threads in reverse order of start.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/sleep.h"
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

/// Where the loop reads and writes; the defaults are the process's own.
struct loopOptions {
  int inFd = 0;
  int outFd = 1;
  int errFd = 2;
  const char* ttyPath = "/dev/tty";
  /// How the cycle sleeps: a frame's write and the sleep after it in one system call where
  /// the kernel allows it, or always a write and a poll.
  base::sleeper::mode sleep = base::sleeper::mode::oneCall;
};

/// How a run ended: whether the model survived (it does not after a caught fault in the
/// model's own code), the loop's error, if any, and the signal that ended it, if one did.
struct loopOutcome {
  bool modelKept = true;
  std::optional<base::Error> err;
  /// SIGINT or SIGTERM when its arrival ended the loop; 0 otherwise.
  int endSignal = 0;
};

/// Runs the UI loop on `m` until it ends and the terminal is restored.
loopOutcome runLoop(programModel& m, const loopOptions& opts = {});

/// Adapts a model value with free functions Init(m), Update(m, msg) -> {model, Cmd} and
/// View(m) to the loop.
template <class M>
class modelHolder final : public programModel {
 public:
  explicit modelHolder(M m) : m_(std::move(m)) {}
  Cmd init() override { return Init(m_); }
  Cmd update(const Msg& msg) override {
    // Update gets the model as its own value; moving it there saves a copy per message.
    // After a fault in Update the model is not used again, so a moved-from one is fine.
    auto [next, cmd] = Update(std::move(m_), msg);
    m_ = std::move(next);
    return cmd;
  }
  std::string view() override { return View(m_); }
  /// The current model.
  const M& model() const { return m_; }

 private:
  M m_;
};

/// The result of running a model: the final model (absent after a caught fault in the
/// model's code) and the loop's error.
template <class M>
struct runResult {
  std::optional<M> model;
  std::optional<base::Error> err;
  /// SIGINT or SIGTERM when its arrival ended the loop; 0 otherwise.
  int endSignal = 0;
};

/// Runs the UI loop on `start` and returns the final model and the loop's error.
template <class M>
runResult<M> run(M start, const loopOptions& opts = {}) {
  modelHolder<M> holder(std::move(start));
  loopOutcome out = runLoop(holder, opts);
  runResult<M> r;
  if (out.modelKept) r.model = holder.model();
  r.err = std::move(out.err);
  r.endSignal = out.endSignal;
  return r;
}

}  // namespace term
