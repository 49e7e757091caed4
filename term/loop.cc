#include "term/loop.h"

#include <fcntl.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include "base/sys.h"
#include "term/fault.h"
#include "term/handover.h"
#include "term/listeners.h"
#include "term/painter.h"
#include "term/runner.h"
#include "term/signals.h"
#include "term/spinner.h"
#include "term/terminal.h"
#include "term/threads.h"

namespace term {

namespace {

constexpr std::chrono::nanoseconds kFramePeriod{1'000'000'000 / 60};
constexpr std::chrono::milliseconds kReaderGrace{500};

bool isTerminal(int fd) {
  termios t;
  return ::tcgetattr(fd, &t) == 0;
}

// Everything the loop holds while it runs. The members that own a thread or a terminal
// mode are guards declared in the order of start-up: whatever way run is left, their
// destructors stop the threads and give the terminal back in reverse order.
class uiLoop {
 public:
  uiLoop(programModel& m, const loopOptions& o) : model_(m), opts_(o) {}
  loopOutcome run();

 private:
  enum class ending { normal, forced };

  loopOutcome started();
  loopOutcome finish(ending how, std::optional<base::Error> err, bool modelKept, int endSignal = 0);
  void stopProducers(bool endedBySignal);
  // Calls `f`, which calls the model; false after a fault in it, which is kept for the end.
  template <class F>
  bool callModel(F&& f) {
    try {
      f();
      return true;
    } catch (...) {
      modelFault_ = caughtFault{describeException(std::current_exception()), currentTrace()};
      return false;
    }
  }
  // `tick`: `msg` is known to be a spinner's tick.
  void deliver(const Msg& msg, bool tick);
  void submit(Cmd cmd);
  void onJobSignal(int sig);
  struct cycleEnd {
    bool forced = false;
    std::optional<base::Error> err;
    int signal = 0;
  };
  cycleEnd cycle();

  programModel& model_;
  loopOptions opts_;
  int in_ = -1;
  base::Fd tty_;
  std::shared_ptr<handover> hand_ = std::make_shared<handover>();
  signalPipe quit_;
  signalPipe resize_;
  signalPipe jobs_;
  std::unique_ptr<painter> painter_;
  std::unique_ptr<terminalState> term_;
  commandRunner runner_{hand_};
  inputReader reader_{hand_};
  listeners listeners_{hand_};
  std::optional<caughtFault> modelFault_;
  // The size the painter took at start-up, until the first resizeMsg has been delivered.
  std::optional<resizeMsg> sizeTaken_;
  // The model asked to quit: the cycle ends once the message at hand is done with.
  bool quitAsked_ = false;
  // Tick commands waiting for their deadline, earliest first, ties in the order they came.
  // A tick is the spinner's heartbeat; waiting for it on the cycle's own clock instead of on
  // a thread of its own saves a thread start and two wake-ups per frame while a step runs.
  // Seldom more than one waits: a list whose room is kept takes a new one without allocating.
  using tickEntry = std::pair<std::chrono::steady_clock::time_point,
                              std::function<Msg(std::chrono::system_clock::time_point)>>;
  std::vector<tickEntry> ticks_;
};

// Job control: stopped (kill -TSTP), the tool gives the terminal back to the shell
// first; continued, it takes it again and paints its frame anew below the shell's lines.
void uiLoop::onJobSignal(int sig) {
  if (sig == SIGTSTP) {
    painter_->pause();
    term_->suspend();
    jobs_.raiseDefault(SIGTSTP);
  } else if (sig == SIGCONT) {
    if (term_->resume()) {
      painter_->resumeBelow();
    } else {
      // Stopped from outside (SIGSTOP): the shell may have reset the terminal meanwhile.
      term_->reassert();
    }
  }
}

void uiLoop::stopProducers(bool endedBySignal) {
  hand_->close();
  listeners_.stop();
  runner_.stop();
  // The end has begun: a signal that arrives from now on is dropped until the terminal
  // is restored, so it cannot end the process with the terminal raw. Only after a
  // signal that itself ended the loop does a second one end the process at once.
  if (!endedBySignal) (void)quit_.hold();
}

loopOutcome uiLoop::finish(ending how, std::optional<base::Error> err, bool modelKept,
                           int endSignal) {
  if (how == ending::normal && modelKept) {
    std::string v;
    if (callModel([&] { v = model_.view(); })) {
      painter_->storeView(std::move(v));
    } else {
      how = ending::forced;
      modelKept = false;
    }
  }
  stopProducers(endSignal != 0);
  if (reader_.running()) {
    std::optional<std::chrono::milliseconds> grace;
    if (how == ending::normal) grace = kReaderGrace;
    // A reader that did not finish still uses the input; leave the descriptor open for it.
    if (!reader_.stop(grace)) (void)tty_.release();
  }
  painter_->stopTimer();
  // Stopped while the terminal was the shell's and never continued: paint below it.
  painter_->resumeBelow();
  if (how == ending::normal) painter_->paint();
  term_->restore();
  quit_.restoreDefaults();
  resize_.restoreDefaults();
  jobs_.restoreDefaults();
  tty_.reset();
  if (modelFault_)
    reportFault(opts_.outFd, opts_.errFd, modelFault_->description, modelFault_->trace);
  loopOutcome out{modelKept, std::move(err)};
  out.endSignal = endSignal;
  return out;
}

void uiLoop::deliver(const Msg& msg, bool tick) {
  if (!msg.has_value()) return;
  if (const auto* b = tick ? nullptr : std::any_cast<batchMsg>(&msg)) {
    for (const Cmd& c : b->cmds)
      if (c) submit(c);
    return;
  }
  if (const auto* r = tick ? nullptr : std::any_cast<resizeMsg>(&msg)) {
    // The first report repeats the size the painter took at start-up, before any frame;
    // taking it again would only repaint every line of an unchanged screen.
    bool repeat = sizeTaken_ && sizeTaken_->columns == r->columns && sizeTaken_->rows == r->rows;
    sizeTaken_.reset();
    if (!repeat) painter_->takeSize(r->columns, r->rows);
  }
  Cmd cmd;
  std::string v;
  if (!callModel([&] {
        cmd = model_.update(msg);
        v = model_.view();
      }))
    return;
  if (cmd) submit(std::move(cmd));
  painter_->storeView(std::move(v));
}

// The two kinds of command the cycle keeps to itself: a quit ends the loop here, without a
// thread to run it, and a tick waits for its deadline on the cycle's clock.
void uiLoop::submit(Cmd cmd) {
  if (cmd.quits()) {
    quitAsked_ = true;
    return;
  }
  if (const tickCommand* t = cmd.tick()) {
    auto later = [](auto deadline, const tickEntry& e) { return deadline < e.first; };
    auto at = std::upper_bound(ticks_.begin(), ticks_.end(), t->deadline, later);
    ticks_.emplace(at, t->deadline, t->make);
    return;
  }
  runner_.submit(std::move(cmd));
}

uiLoop::cycleEnd uiLoop::cycle() {
  using std::chrono::steady_clock;
  for (;;) {
    if (quitAsked_) return {};
    delivery d;
    handover::taken got = handover::taken::timeout;
    // A tick that is due goes first, so a stream of other messages cannot hold it back.
    if (ticks_.empty() || ticks_.begin()->first > steady_clock::now()) {
      std::optional<steady_clock::time_point> next;
      if (!ticks_.empty()) next = ticks_.begin()->first;
      // A frame that is due goes out with the sleep, in the same system call where the
      // kernel allows it: returning from a write to a terminal is where its kernel worker
      // would take the CPU, for a second run per frame.
      std::optional<painter::sleepFrame> frame = painter_->frameForSleep();
      got = hand_->take(d, next, frame ? &frame->write : nullptr);
    }
    if (got == handover::taken::forcedStop) return {true, std::nullopt};
    if (got == handover::taken::timeout) {
      auto make = std::move(ticks_.begin()->second);
      ticks_.erase(ticks_.begin());
      // A tick is a command: its fault ends the run as a command's does.
      if (!runGuarded(*hand_, [&] { d.msg = make(std::chrono::system_clock::now()); }))
        return {true, std::nullopt};
    }
    if (d.err) return {false, d.err};
    // Nearly every message is a spinner's tick: known for one, it is none of the kinds the
    // cycle looks for, and the looks that would fail are skipped.
    const bool tick = std::any_cast<spinnerTickMsg>(&d.msg) != nullptr;
    if (const auto* q = tick ? nullptr : std::any_cast<quitMsg>(&d.msg))
      return {false, std::nullopt, q->signal};
    deliver(d.msg, tick);
    if (modelFault_) return {true, std::nullopt};
  }
}

loopOutcome uiLoop::run() {
  if (auto r = hand_->prepare(opts_.sleep); !r.ok())
    return {true, base::Error::wrap("error creating the message handover", r.error())};
  in_ = opts_.inFd;
  if (!isTerminal(in_)) {
    int fd = ::open(opts_.ttyPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return {true, base::Error::wrap("could not open a new TTY: open " + std::string(opts_.ttyPath),
                                      base::Error::fromErrno(errno))};
    tty_.reset(fd);
    in_ = fd;
  }
  // Reset on arrival: the second SIGINT or SIGTERM has its default effect even before the
  // listener has had a chance to run.
  if (auto r = quit_.install({SIGINT, SIGTERM}, true); !r.ok())
    return {true, base::Error::wrap("error installing signal handlers", r.error())};
  painter_ = std::make_unique<painter>(opts_.outFd, kFramePeriod);
  term_ = std::make_unique<terminalState>(in_, opts_.outFd);
  if (auto r = term_->enterRaw(); !r.ok())
    return {true, base::Error::wrap("error entering raw mode", r.error())};
  try {
    return started();
  } catch (...) {
    // A fault in the loop's own code (out of memory, say): the terminal is still given
    // back and run still returns.
    std::string what = describeException(std::current_exception());
    return finish(ending::forced, base::Error("fault in the UI loop: " + what), false);
  }
}

loopOutcome uiLoop::started() {
  const bool outIsTerminal = isTerminal(opts_.outFd);
  if (outIsTerminal) {
    // The painter learns the size before its first tick: a first frame painted without it
    // would not be cut, and a line wrapped at the edge would push every later repaint one
    // row down. The size listener still delivers the same size as the first resizeMsg.
    if (base::Result<resizeMsg> size = querySize(opts_.outFd); size.ok()) {
      painter_->takeSize(size->columns, size->rows);
      sizeTaken_ = *size;
    }
  }

  term_->hideCursorAndPaste();
  painter_->watch(
      [hand = hand_](int err) {
        hand->raise(base::Error::wrap("error writing output", base::Error::fromErrno(err)));
      },
      [hand = hand_](std::string description, std::string trace) {
        hand->forceStop({std::move(description), std::move(trace)});
      });
  painter_->paintInSleep([hand = hand_] { hand->nudge(); });
  if (auto r = painter_->startTimer(); !r.ok()) return finish(ending::forced, r.error(), true);

  Cmd first;
  std::string v;
  if (!callModel([&] {
        first = model_.init();
        v = model_.view();
      }))
    return finish(ending::forced, std::nullopt, false);
  if (first) submit(std::move(first));
  painter_->storeView(std::move(v));

  const char* readerFailed = "error creating input reader";
  if (auto r = reader_.prepare(); !r.ok())
    return finish(ending::forced, base::Error::wrap(readerFailed, r.error()), true);
  if (auto r = listeners_.prepare(); !r.ok())
    return finish(ending::forced, base::Error::wrap(readerFailed, r.error()), true);
  if (auto r = reader_.start(in_); !r.ok())
    return finish(ending::forced, base::Error::wrap(readerFailed, r.error()), true);
  if (auto r = listeners_.startSignals(quit_); !r.ok())
    return finish(ending::forced, r.error(), true);
  // A stop signal the tool was started with ignored stays ignored (install skips it).
  if (auto r = jobs_.install({SIGTSTP, SIGCONT}, false); !r.ok())
    return finish(ending::forced, base::Error::wrap("error installing signal handlers", r.error()),
                  true);
  if (auto r = listeners_.startJobs(jobs_, [this](int sig) { onJobSignal(sig); }); !r.ok())
    return finish(ending::forced, r.error(), true);
  if (outIsTerminal) {
    if (auto r = resize_.install({SIGWINCH}, false); !r.ok())
      return finish(ending::normal,
                    base::Error::wrap("error listening for size changes", r.error()), true);
    if (auto r = listeners_.startSizes(resize_, opts_.outFd); !r.ok())
      return finish(ending::forced, r.error(), true);
  }
  if (auto r = runner_.start(); !r.ok()) return finish(ending::forced, r.error(), true);

  cycleEnd end = cycle();
  if (modelFault_) return finish(ending::forced, std::nullopt, false);
  if (end.forced) {
    caughtFault f = *hand_->fault();
    loopOutcome out = finish(ending::forced, base::Error("program was killed: context canceled"), true);
    reportFault(opts_.outFd, opts_.errFd, f.description, f.trace);
    return out;
  }
  return finish(ending::normal, std::move(end.err), true, end.signal);
}

}  // namespace

loopOutcome runLoop(programModel& m, const loopOptions& opts) {
  uiLoop loop(m, opts);
  return loop.run();
}

}  // namespace term
