#include "term/loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "term/fault.h"
#include "term/handover.h"
#include "term/keys.h"
#include "term/painter.h"
#include "term/signals.h"
#include "term/sys.h"

namespace term {

namespace {

constexpr std::chrono::nanoseconds kFramePeriod{1'000'000'000 / 60};
constexpr std::chrono::milliseconds kReaderGrace{500};
constexpr size_t kReadSize = 256;

bool isTerminal(int fd) {
  termios t;
  return ::tcgetattr(fd, &t) == 0;
}

termios rawFrom(termios t) {
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// Waits until `fd` is readable or `stopFd` is; returns false when told to stop or on a
// poll failure other than EINTR.
bool waitReadable(int fd, int stopFd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// Runs a command on its own thread and hands its message over. The thread is never joined:
// nothing waits for commands, so the state it touches is shared, not borrowed.
void startCommand(Cmd cmd, std::shared_ptr<handover> hand) {
  std::thread([cmd = std::move(cmd), hand = std::move(hand)] {
    nameThread("command");
    Msg msg;
    try {
      msg = cmd();
    } catch (...) {
      hand->forceStop({describeException(std::current_exception()), currentTrace()});
      return;
    }
    hand->give({std::move(msg), std::nullopt});
  }).detach();
}

// Starts commands as they are handed to it, until stopped.
class commandRunner {
 public:
  explicit commandRunner(std::shared_ptr<handover> hand) : hand_(std::move(hand)) {}
  void submit(Cmd cmd) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(cmd));
    cv_.notify_one();
  }
  void start() {
    thread_ = std::thread([this] {
      nameThread("commands");
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        Cmd cmd = std::move(queue_.front());
        queue_.erase(queue_.begin());
        startCommand(std::move(cmd), hand_);
      }
    });
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  ~commandRunner() { stop(); }

 private:
  std::shared_ptr<handover> hand_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Cmd> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

// The input reader's state is shared with its thread, which may outlive the loop when it
// does not finish within the grace period at the end.
struct readerState {
  int fd = -1;
  Pipe wake;
  keyDecoder decoder;
  std::shared_ptr<handover> hand;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

void readInput(std::shared_ptr<readerState> st) {
  nameThread("input");
  char buf[kReadSize];
  for (;;) {
    if (!waitReadable(st->fd, st->wake.read.get())) break;
    ssize_t n = retryEintr([&] { return ::read(st->fd, buf, sizeof buf); });
    if (n == 0) break;  // end of input: the loop goes on without keys
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      st->hand->give({Msg{}, Error("error reading input: " + errnoText(errno))});
      break;
    }
    bool dropped = false;
    for (Msg& m : st->decoder.decode(std::string_view(buf, static_cast<size_t>(n))))
      if (!st->hand->give({std::move(m), std::nullopt})) dropped = true;
    if (dropped) break;
  }
  std::lock_guard lock(st->mu);
  st->finished = true;
  st->cv.notify_all();
}

// Everything the loop holds while it runs; torn down in the order of the end.
class uiLoop {
 public:
  uiLoop(programModel& m, const loopOptions& o) : model_(m), opts_(o) {}
  loopOutcome run();

 private:
  enum class ending { normal, forced };

  loopOutcome finish(ending how, std::optional<Error> err, bool modelKept);
  void stopListeners();
  bool callModel(const std::function<void()>& f);
  void deliver(const Msg& msg);
  void submit(Cmd cmd);
  struct cycleEnd {
    bool forced = false;
    std::optional<Error> err;
    int signal = 0;
  };
  cycleEnd cycle();
  void sizeListener();
  void signalListener();

  programModel& model_;
  loopOptions opts_;
  int in_ = -1;
  Fd tty_;
  bool outIsTerminal_ = false;
  termios saved_{};
  bool rawSet_ = false;
  std::shared_ptr<handover> hand_ = std::make_shared<handover>();
  std::unique_ptr<painter> painter_;
  signalPipe quit_;
  signalPipe resize_;
  Pipe stopListeners_;
  std::thread signalThread_, sizeThread_;
  std::unique_ptr<commandRunner> runner_;
  std::shared_ptr<readerState> reader_;
  std::thread readerThread_;
  std::optional<caughtFault> modelFault_;
  // The size the painter took at start-up, until the first resizeMsg has been delivered.
  std::optional<resizeMsg> sizeTaken_;
  // Tick commands waiting for their deadline, earliest first. A tick is the spinner's
  // heartbeat; waiting for it on the cycle's own clock instead of on a thread of its own
  // saves a thread start and two wake-ups per frame while a step runs.
  std::multimap<std::chrono::steady_clock::time_point,
                std::function<Msg(std::chrono::system_clock::time_point)>>
      ticks_;
};

bool uiLoop::callModel(const std::function<void()>& f) {
  try {
    f();
    return true;
  } catch (...) {
    modelFault_ = caughtFault{describeException(std::current_exception()), currentTrace()};
    return false;
  }
}

void uiLoop::signalListener() {
  if (!waitReadable(quit_.fd(), stopListeners_.read.get())) return;
  // From the first signal on the loop no longer listens: a second one ends the process.
  int sig = quit_.take();
  quit_.restoreDefaults();
  hand_->give({quitMsg{sig}, std::nullopt});
}

void uiLoop::sizeListener() {
  for (;;) {
    resize_.drain();
    winsize ws{};
    if (retryEintr([&] { return ::ioctl(opts_.outFd, TIOCGWINSZ, &ws); }) != 0) {
      hand_->give({Msg{}, Error(errnoText(errno))});
      return;
    }
    if (!hand_->give({resizeMsg{ws.ws_col, ws.ws_row}, std::nullopt})) return;
    if (!waitReadable(resize_.fd(), stopListeners_.read.get())) return;
  }
}

void uiLoop::stopListeners() {
  hand_->close();
  if (stopListeners_.write.valid()) {
    char b = 1;
    retryEintr([&] { return ::write(stopListeners_.write.get(), &b, 1); });
  }
  if (signalThread_.joinable()) signalThread_.join();
  if (sizeThread_.joinable()) sizeThread_.join();
  if (runner_) runner_->stop();
  quit_.restoreDefaults();
  resize_.restoreDefaults();
}

loopOutcome uiLoop::finish(ending how, std::optional<Error> err, bool modelKept) {
  if (how == ending::normal && modelKept) {
    std::string v;
    if (callModel([&] { v = model_.view(); })) {
      painter_->storeView(std::move(v));
    } else {
      how = ending::forced;
      modelKept = false;
    }
  }
  stopListeners();
  if (reader_) {
    char b = 1;
    retryEintr([&] { return ::write(reader_->wake.write.get(), &b, 1); });
    bool done = false;
    if (how == ending::normal) {
      std::unique_lock lock(reader_->mu);
      done = reader_->cv.wait_for(lock, kReaderGrace, [&] { return reader_->finished; });
    }
    if (done) {
      readerThread_.join();
    } else {
      // The reader still uses the input; leave the descriptor open for it.
      readerThread_.detach();
      (void)tty_.release();
    }
  }
  painter_->stopTimer();
  if (how == ending::normal) painter_->paint();
  painter_->writeSequence("\x1b[2K\r");
  painter_->writeSequence("\x1b[?2004l\x1b[?25h\x1b[?1002l\x1b[?1003l\x1b[?1006l");
  if (rawSet_) ::tcsetattr(in_, TCSANOW, &saved_);
  tty_.reset();
  if (modelFault_)
    reportFault(opts_.outFd, opts_.errFd, modelFault_->description, modelFault_->trace);
  return {modelKept, std::move(err)};
}

void uiLoop::deliver(const Msg& msg) {
  if (!msg.has_value()) return;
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

void uiLoop::submit(Cmd cmd) {
  if (auto* t = cmd.target<tickCommand>()) {
    ticks_.emplace(t->deadline, std::move(t->make));
    return;
  }
  runner_->submit(std::move(cmd));
}

uiLoop::cycleEnd uiLoop::cycle() {
  using std::chrono::steady_clock;
  for (;;) {
    delivery d;
    handover::taken got = handover::taken::timeout;
    // A tick that is due goes first, so a stream of other messages cannot hold it back.
    if (ticks_.empty() || ticks_.begin()->first > steady_clock::now()) {
      std::optional<steady_clock::time_point> next;
      if (!ticks_.empty()) next = ticks_.begin()->first;
      got = hand_->take(d, next);
    }
    if (got == handover::taken::forcedStop) return {true, std::nullopt};
    if (got == handover::taken::timeout) {
      auto make = std::move(ticks_.begin()->second);
      ticks_.erase(ticks_.begin());
      try {
        d.msg = make(std::chrono::system_clock::now());
      } catch (...) {
        // A tick is a command: its fault ends the run as a command's does.
        hand_->forceStop({describeException(std::current_exception()), currentTrace()});
        return {true, std::nullopt};
      }
    }
    if (d.err) return {false, d.err};
    if (const auto* q = std::any_cast<quitMsg>(&d.msg)) return {false, std::nullopt, q->signal};
    deliver(d.msg);
    if (modelFault_) return {true, std::nullopt};
  }
}

loopOutcome uiLoop::run() {
  in_ = opts_.inFd;
  if (!isTerminal(in_)) {
    int fd = ::open(opts_.ttyPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return {true, Error("could not open a new TTY: open " + std::string(opts_.ttyPath) + ": " +
                          errnoText(errno))};
    tty_.reset(fd);
    in_ = fd;
  }
  // Reset on arrival: the second SIGINT or SIGTERM has its default effect even before the
  // listener has had a chance to run.
  if (int e = quit_.install({SIGINT, SIGTERM}, true))
    return {true, Error("error installing signal handlers: " + errnoText(e))};
  painter_ = std::make_unique<painter>(opts_.outFd, kFramePeriod);

  if (::tcgetattr(in_, &saved_) != 0)
    return {true, Error("error entering raw mode: " + errnoText(errno))};
  termios raw = rawFrom(saved_);
  if (::tcsetattr(in_, TCSANOW, &raw) != 0)
    return {true, Error("error entering raw mode: " + errnoText(errno))};
  rawSet_ = true;
  outIsTerminal_ = isTerminal(opts_.outFd);
  if (outIsTerminal_) {
    // The painter learns the size before its first tick: a first frame painted without it
    // would not be cut, and a line wrapped at the edge would push every later repaint one
    // row down. The size listener still delivers the same size as the first resizeMsg.
    winsize ws{};
    if (retryEintr([&] { return ::ioctl(opts_.outFd, TIOCGWINSZ, &ws); }) == 0) {
      painter_->takeSize(ws.ws_col, ws.ws_row);
      sizeTaken_ = resizeMsg{ws.ws_col, ws.ws_row};
    }
  }

  painter_->writeSequence("\x1b[?25l");
  painter_->writeSequence("\x1b[?2004h");
  if (Status st = painter_->startTimer(); !st)
    return finish(ending::forced, st.error(), true);

  runner_ = std::make_unique<commandRunner>(hand_);
  Cmd first;
  std::string v;
  if (!callModel([&] {
        first = model_.init();
        v = model_.view();
      }))
    return finish(ending::forced, std::nullopt, false);
  if (first) submit(std::move(first));
  painter_->storeView(std::move(v));

  reader_ = std::make_shared<readerState>();
  reader_->fd = in_;
  reader_->hand = hand_;
  if (int e = makePipe(reader_->wake, true)) {
    reader_.reset();
    return finish(ending::forced, Error("error creating input reader: " + errnoText(e)), true);
  }
  if (int e = makePipe(stopListeners_, true))
    return finish(ending::forced, Error("error creating input reader: " + errnoText(e)), true);
  readerThread_ = std::thread(readInput, reader_);

  signalThread_ = std::thread([this] {
    nameThread("signals");
    signalListener();
  });
  if (outIsTerminal_) {
    if (int e = resize_.install({SIGWINCH}, false))
      return finish(ending::normal, Error("error listening for size changes: " + errnoText(e)), true);
    sizeThread_ = std::thread([this] {
      nameThread("sizes");
      sizeListener();
    });
  }
  runner_->start();

  cycleEnd end = cycle();
  if (modelFault_) return finish(ending::forced, std::nullopt, false);
  if (end.forced) {
    caughtFault f = *hand_->fault();
    loopOutcome out = finish(ending::forced, Error("program was killed: context canceled"), true);
    reportFault(opts_.outFd, opts_.errFd, f.description, f.trace);
    return out;
  }
  loopOutcome out = finish(ending::normal, std::move(end.err), true);
  out.endSignal = end.signal;
  return out;
}

}  // namespace

loopOutcome runLoop(programModel& m, const loopOptions& opts) {
  uiLoop loop(m, opts);
  return loop.run();
}

}  // namespace term
