#include "term/loop/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include "base/sys.h"
#include "term/loop/commands.h"
#include "term/loop/fault.h"
#include "term/loop/input.h"
#include "term/loop/output.h"
#include "term/loop/painter.h"
#include "term/loop/signals.h"
#include "term/loop/terminal.h"
#include "term/render/reflow.h"
#include "term/render/spinner.h"

namespace term {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kFramePeriod{1'000'000'000 / 60};
// How long the end's writes (the last frame, the end sequences) may wait for an output
// that does not take them: a stalled connection or a reader that stopped reading must not
// keep the tool from ending.
constexpr std::chrono::seconds kEndWrites{1};
constexpr char kTty[] = "/dev/tty";
// Where is the cursor (CSI 6 n): the answer is CSI row ; column R on the input.
constexpr char kPositionQuery[] = "\x1b[6n";
// What is the terminal (CSI > 0 q): the answer, DCS > | name ST, comes before that to a
// position query asked after it. Asked once, with the first position query.
constexpr char kNameQuery[] = "\x1b[>0q";
// How long the frame after a resize waits for that answer: a terminal that never gives
// one costs two frame periods at most.
constexpr std::chrono::nanoseconds kPositionWait = 2 * kFramePeriod;

bool isTerminal(int fd) {
  termios t;
  return ::tcgetattr(fd, &t) == 0;
}

// The size as the terminal reports it. A 0 (a serial console before stty sets one) is
// passed on as it is: only that side is unknown, and the painter keeps the other.
base::Result<resizeMsg> querySize(int fd) {
  winsize ws{};
  if (base::retryEintr([&] { return ::ioctl(fd, TIOCGWINSZ, &ws); }) != 0)
    return base::Error::fromErrno(errno);
  return resizeMsg{ws.ws_col, ws.ws_row};
}

// From `now`: the loop takes the time once per turn, and the few microseconds of the turn
// only make a wake that much later.
timespec until(clock::time_point t, clock::time_point now = clock::now()) {
  auto left = std::max(t - now, clock::duration::zero());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

void earliest(std::optional<clock::time_point>& at, std::optional<clock::time_point> t) {
  if (t && (!at || *t < *at)) at = t;
}

// What the loop waits on, as an epoll set: a descriptor is asked for its state when it
// changes, not at every wake, which saves the input terminal's poll (and the flush of its
// buffer work that comes with it) at every frame.
class waitSet {
 public:
  enum source : uint32_t { signals, commands, input, output, count };

  base::Result<> prepare() {
    ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep_.valid()) return base::Error::fromErrno(errno);
    return {};
  }
  // Watches `fd` (none: -1) for `source`, replacing what it watched for it before.
  base::Result<> watch(source s, int fd, uint32_t events) {
    if (fd_[s] == fd) return {};
    if (fd_[s] >= 0) ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd_[s], nullptr);
    fd_[s] = -1;
    if (fd < 0) return {};
    epoll_event e{};
    e.events = events;
    e.data.u32 = s;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &e) != 0) return base::Error::fromErrno(errno);
    fd_[s] = fd;
    return {};
  }
  // Waits until a watched descriptor is ready or `until` has passed, as seen from `now`;
  // which are ready goes to `ready`. False when the wait failed other than by a signal.
  bool wait(std::optional<clock::time_point> until, clock::time_point now,
            bool (&ready)[count]) {
    for (bool& r : ready) r = false;
    epoll_event events[count];
    timespec ts{};
    if (until) ts = term::until(*until, now);
    int n = ::epoll_pwait2(ep_.get(), events, count, until ? &ts : nullptr, nullptr);
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < n; ++i) ready[events[i].data.u32] = true;
    return true;
  }

 private:
  base::Fd ep_;
  int fd_[count] = {-1, -1, -1, -1};
};

// Everything the loop holds while it runs, on the caller's thread alone; the command
// threads share only the queue they post to.
class uiLoop {
 public:
  explicit uiLoop(programModel& m) : model_(m) {}
  runEnd run();

 private:
  void started();
  void cycle();
  runEnd finish();
  bool ended() const { return quitAsked_ || signal_ != 0 || err_ || fault_; }
  void fail(base::Error err) {
    if (!err_) err_ = std::move(err);
  }
  // Calls `f`, which calls the model; false after a fault in it, kept for the end.
  template <class F>
  bool callModel(F&& f) {
    try {
      f();
      return true;
    } catch (...) {
      fault_ = faultError();
      faultTrace_ = currentTrace();
      modelKept_ = false;
      return false;
    }
  }
  // `tick`: `msg` is known to be a spinner's tick.
  void deliver(const Msg& msg, bool tick);
  void deliverInput(std::vector<decodedInput> events);
  void submit(Cmd cmd);
  void commandFault(base::Error fault, std::string trace);
  void takeSignals();
  void takePosts();
  void stopForShell();
  void takeBack();
  void writeFrame(clock::time_point now);
  void drainEnd(clock::time_point deadline);
  void signalsDuringEnd();

  programModel& model_;
  int in_ = 0;
  base::Fd tty_;
  signalPipe signals_;
  commandThreads commands_;
  waitSet waits_;
  output out_{STDOUT_FILENO};
  output errOut_{STDERR_FILENO};
  std::optional<terminalState> term_;
  std::optional<painter> painter_;
  std::optional<keyInput> input_;
  std::string frame_;  // the frame being built, its buffer kept
  bool outIsTerminal_ = false;
  // Position queries not answered yet: only the answer to the last one places the frame.
  int positionsAwaited_ = 0;
  clock::time_point lastQuery_;
  resizeMsg queriedAt_;  // the size the last query was sent for
  // What says whether the terminal re-wraps its lines on a resize: its environment, and
  // its name once it has answered.
  reflowEnv reflowEnv_;
  bool nameAsked_ = false;
  // The size the painter took at start-up, until the first resizeMsg has been delivered.
  std::optional<resizeMsg> sizeTaken_;
  // How the run ends: asked to quit by the model, by a signal, with an error, or by a
  // fault (a forced stop, reported once the terminal is restored).
  bool quitAsked_ = false;
  int signal_ = 0;
  std::optional<base::Error> err_;
  std::optional<base::Error> fault_;
  std::string faultTrace_;
  bool modelKept_ = true;
  // Tick commands waiting for their deadline, earliest first, ties in the order they came.
  // A tick is the spinner's heartbeat; waiting for it in the loop's own timeout instead of
  // on a thread of its own saves a thread start per frame while a step runs. Seldom more
  // than one waits: a list whose room is kept takes a new one without allocating.
  using tickEntry = std::pair<clock::time_point, Cmd>;
  std::vector<tickEntry> ticks_;
};

void uiLoop::deliver(const Msg& msg, bool tick) {
  if (!msg.has_value()) return;
  if (!tick) {
    if (std::any_cast<quitMsg>(&msg) != nullptr) {
      quitAsked_ = true;
      return;
    }
    if (const auto* b = std::any_cast<batchMsg>(&msg)) {
      for (const Cmd& c : b->cmds)
        if (c) submit(c);
      return;
    }
    if (const auto* r = std::any_cast<resizeMsg>(&msg)) {
      // The first report repeats the size the painter took at start-up, before any frame;
      // taking it again would only repaint every line of an unchanged screen.
      bool repeat = sizeTaken_ && sizeTaken_->columns == r->columns && sizeTaken_->rows == r->rows;
      sizeTaken_.reset();
      if (!repeat) painter_->takeSize(r->columns, r->rows);
    }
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

void uiLoop::deliverInput(std::vector<decodedInput> events) {
  for (decodedInput& e : events) {
    if (ended()) return;  // the run is over: the rest is dropped
    if (const auto* n = std::any_cast<terminalNameMsg>(&e.msg)) {
      reflowEnv_.name = n->name;
      continue;
    }
    if (const auto* r = std::any_cast<cursorReportMsg>(&e.msg)) {
      if (positionsAwaited_ > 0 && --positionsAwaited_ == 0) {
        // A size that changed since the query makes the answer one of another screen: the
        // SIGWINCH on its way asks again.
        base::Result<resizeMsg> now = querySize(STDOUT_FILENO);
        if (now.ok() && now->columns == queriedAt_.columns && now->rows == queriedAt_.rows) {
          painter_->takePosition(r->row, reflowsByEnvironment(reflowEnv_));
        } else {
          painter_->awaitLonger(clock::now() + kPositionWait);
        }
      } else {
        // The answer to an earlier query of a storm of resizes: this terminal answers, so
        // the frame waits for the answer to the last one, a wait's length after it went.
        painter_->awaitLonger(lastQuery_ + kPositionWait);
      }
      continue;
    }
    deliver(e.msg, false);
  }
}

// The two kinds of command the loop keeps to itself: a quit ends the loop here, without a
// thread to run it, and a tick waits for its deadline in the loop's timeout.
void uiLoop::submit(Cmd cmd) {
  if (cmd.quits()) {
    quitAsked_ = true;
    return;
  }
  if (const tickCommand* t = cmd.tick()) {
    auto later = [](auto deadline, const tickEntry& e) { return deadline < e.first; };
    auto at = std::upper_bound(ticks_.begin(), ticks_.end(), t->deadline, later);
    ticks_.emplace(at, t->deadline, std::move(cmd));
    return;
  }
  // The run cannot go on without its command.
  if (auto r = commands_.start(std::move(cmd)); !r.ok()) fail(r.error());
}

// A fault in a command ends the run at once, without the final view.
void uiLoop::commandFault(base::Error fault, std::string trace) {
  fault_ = std::move(fault);
  faultTrace_ = std::move(trace);
  fail(base::Error("program was killed: context canceled"));
}

void uiLoop::takeSignals() {
  bool resized = false;
  while (int sig = signals_.take()) {
    if (sig == SIGINT || sig == SIGTERM) {
      // A second one waits in the pipe for the end, which it cuts short.
      signal_ = sig;
      return;
    }
    if (sig == SIGTSTP) stopForShell();
    if (sig == SIGCONT) takeBack();
    if (sig == SIGWINCH) resized = true;  // those that came meanwhile make one query
  }
  if (!resized) return;
  base::Result<resizeMsg> size = querySize(STDOUT_FILENO);
  if (!size.ok()) return fail(size.error());
  deliver(*size, false);
  // A terminal that re-wraps its lines has moved the old frame: where its last line now
  // is, the cursor's row says. Without columns there is nothing to re-wrap by, and while
  // the shell has the terminal the answer would go to the shell.
  if (ended() || size->columns <= 0 || input_->waitFd() < 0 || !painter_->paints()) return;
  if (!nameAsked_) {
    out_.add(kNameQuery);
    input_->expectName();
    nameAsked_ = true;
  }
  out_.add(kPositionQuery);
  input_->expectReport();
  ++positionsAwaited_;
  lastQuery_ = clock::now();
  queriedAt_ = *size;
  painter_->awaitPosition(lastQuery_ + kPositionWait);
}

void uiLoop::takePosts() {
  for (posted& p : commands_.takeAll()) {
    if (ended()) return;
    if (p.fault) return commandFault(std::move(*p.fault), std::move(p.trace));
    deliver(p.msg, std::any_cast<spinnerTickMsg>(&p.msg) != nullptr);
  }
}

// Job control: stopped (kill -TSTP), the tool gives the terminal back to the shell first,
// with the rest of a frame on its way; continued, it takes it again and paints its frame
// anew below the shell's lines.
void uiLoop::stopForShell() {
  painter_->pause();
  out_.add(term_->suspend());
  (void)out_.finishBy(clock::now() + kEndWrites);
  term_->giveInputBack();
  signals_.raiseDefault(SIGTSTP);
}

void uiLoop::takeBack() {
  std::string seq;
  if (term_->resume(seq)) {
    out_.add(seq);
    painter_->resumeBelow();
  } else {
    // Stopped from outside (SIGSTOP): the shell may have reset the terminal meanwhile.
    out_.add(term_->reassert());
  }
}

// A due frame is built only once the output has taken the last one whole: a view stored
// while the terminal is slow replaces the frame not yet begun.
void uiLoop::writeFrame(clock::time_point now) {
  if (!out_.pending()) {
    if (auto due = painter_->dueAt(); due && *due <= now) {
      painter_->paintInto(frame_, now);
      out_.add(frame_);
    }
  }
  if (auto r = out_.writeNow(); !r.ok()) fail(base::Error::wrap("error writing output", r.error()));
}

void uiLoop::cycle() {
  while (!ended()) {
    const clock::time_point now = clock::now();
    // A tick that is due goes first, so a stream of other messages cannot hold it back.
    if (!ticks_.empty() && ticks_.front().first <= now) {
      Cmd tick = std::move(ticks_.front().second);
      ticks_.erase(ticks_.begin());
      // A tick is a command: its fault ends the run as a command's does.
      Msg msg;
      try {
        msg = tick.tick()->make(std::chrono::system_clock::now());
      } catch (...) {
        commandFault(faultError(), currentTrace());
        return;
      }
      deliver(msg, true);
      continue;
    }
    if (auto at = input_->flushAt(); at && *at <= now) {
      deliverInput(input_->flush());
      continue;
    }
    writeFrame(now);
    if (ended()) return;

    std::optional<clock::time_point> wake;
    if (!ticks_.empty()) wake = ticks_.front().first;
    earliest(wake, input_->flushAt());
    if (!out_.pending()) earliest(wake, painter_->dueAt());
    bool ready[waitSet::count];
    base::Result<> watched = waits_.watch(waitSet::input, input_->waitFd(), EPOLLIN);
    if (watched.ok()) watched = waits_.watch(waitSet::output, out_.waitFd(), EPOLLOUT);
    if (!watched.ok() || !waits_.wait(wake, now, ready)) {
      const int err = watched.ok() ? errno : watched.error().code();
      return fail(base::Error::wrap("error waiting for input", base::Error::fromErrno(err)));
    }
    if (ready[waitSet::signals]) takeSignals();
    if (!ended() && ready[waitSet::commands]) takePosts();
    if (!ended() && ready[waitSet::input]) {
      auto events = input_->read(clock::now());
      if (!events.ok()) return fail(events.error());
      deliverInput(std::move(*events));
    }
    // Room on the output: the next turn writes.
  }
}

runEnd uiLoop::run() {
  in_ = STDIN_FILENO;
  if (!isTerminal(in_)) {
    int fd = ::open(kTty, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return {base::Error::wrap("could not open a new TTY: open " + std::string(kTty),
                                base::Error::fromErrno(errno))};
    tty_.reset(fd);
    in_ = fd;
  }
  if (auto r = signals_.install({SIGINT, SIGTERM}); !r.ok())
    return {base::Error::wrap("error installing signal handlers", r.error())};
  if (auto r = commands_.prepare(); !r.ok())
    return {base::Error::wrap("error creating the command queue", r.error())};
  base::Result<> waits = waits_.prepare();
  if (waits.ok()) waits = waits_.watch(waitSet::signals, signals_.fd(), EPOLLIN);
  if (waits.ok()) waits = waits_.watch(waitSet::commands, commands_.fd(), EPOLLIN);
  if (!waits.ok()) return {base::Error::wrap("error creating the loop's wait", waits.error())};
  term_.emplace(in_, STDOUT_FILENO);
  if (auto r = term_->enterRaw(); !r.ok())
    return {base::Error::wrap("error entering raw mode", r.error())};
  input_.emplace(in_);
  // The start counts as a paint: the first frame follows one period later.
  painter_.emplace(kFramePeriod, clock::now());
  try {
    started();
  } catch (...) {
    // A fault in the loop's own code (out of memory, say): the terminal is still given
    // back and run still returns.
    fail(base::Error("fault in the UI loop: " + describeException(std::current_exception())));
    modelKept_ = false;
    fault_.reset();
    return finish();
  }
  return finish();
}

void uiLoop::started() {
  outIsTerminal_ = isTerminal(STDOUT_FILENO);
  reflowEnv_ = readReflowEnv();
  std::optional<base::Result<resizeMsg>> size;
  if (outIsTerminal_) {
    // The painter learns the size before the first frame: a first frame painted without
    // it would not be cut, and a line wrapped at the edge would push every later repaint
    // one row down. The model gets the same size as the first resizeMsg.
    size = querySize(STDOUT_FILENO);
    if (size->ok()) {
      painter_->takeSize((*size)->columns, (*size)->rows);
      sizeTaken_ = **size;
    }
  }
  out_.add(term_->hideCursorAndPaste());
  writeFrame(clock::now());

  Cmd first;
  std::string v;
  if (!callModel([&] {
        first = model_.init();
        v = model_.view();
      }))
    return;
  if (first) submit(std::move(first));
  painter_->storeView(std::move(v));

  // A stop signal the tool was started with ignored stays ignored (install skips it).
  if (auto r = signals_.install({SIGTSTP, SIGCONT}); !r.ok())
    return fail(base::Error::wrap("error installing signal handlers", r.error()));
  if (outIsTerminal_) {
    if (auto r = signals_.install({SIGWINCH}); !r.ok())
      return fail(base::Error::wrap("error listening for size changes", r.error()));
    if (!size->ok()) return fail(size->error());
    deliver(**size, false);
  }
  cycle();
}

// Writes what the end queued until it is out or `deadline` has passed. Meanwhile a
// SIGINT or SIGTERM after one that ended the run ends the process at once.
void uiLoop::drainEnd(clock::time_point deadline) {
  for (;;) {
    (void)out_.writeNow();
    (void)errOut_.writeNow();
    if (!out_.pending() && !errOut_.pending()) return;
    if (clock::now() >= deadline) return;
    pollfd fds[3] = {{signals_.fd(), POLLIN, 0},
                     {out_.waitFd(), POLLOUT, 0},
                     {errOut_.waitFd(), POLLOUT, 0}};
    timespec ts = until(deadline);
    if (::ppoll(fds, 3, &ts, nullptr) > 0 && fds[0].revents != 0) signalsDuringEnd();
  }
}

void uiLoop::signalsDuringEnd() {
  while (int sig = signals_.take()) {
    // Other signals, and these after an end that no signal began, wait for the end, which
    // is a second away at the most.
    if ((sig != SIGINT && sig != SIGTERM) || signal_ == 0) continue;
    term_->restoreAttributes();
    signals_.restoreDefaults();
    ::raise(sig);
  }
}

runEnd uiLoop::finish() {
  const bool forced = fault_.has_value() || !modelKept_;
  if (!forced) {
    std::string v;
    if (callModel([&] { v = model_.view(); })) painter_->storeView(std::move(v));
  }
  // What needs no output first: whatever the output does, the keyboard is the shell's.
  term_->restoreInput();
  commands_.close();
  const clock::time_point deadline = clock::now() + kEndWrites;
  // Stopped while the terminal was the shell's and never continued: paint below it.
  painter_->resumeBelow();
  if (!fault_ && modelKept_) {
    painter_->paintInto(frame_, clock::now());
    out_.add(frame_);
  }
  out_.add(term_->endSequences());
  drainEnd(deadline);
  term_->restoreAttributes();
  if (fault_) {
    out_.add(faultReport(fault_->text()));
    errOut_.add(faultTrace_);
    drainEnd(deadline);
  }
  signalsDuringEnd();
  signals_.restoreDefaults();
  tty_.reset();
  return {std::move(err_), modelKept_, signal_};
}

}  // namespace

runEnd runLoop(programModel& m) {
  uiLoop loop(m);
  return loop.run();
}

}  // namespace term
