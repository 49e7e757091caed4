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
#include <system_error>
#include <thread>
#include <vector>

#include "term/fault.h"
#include "term/handover.h"
#include "term/keys.h"
#include "term/painter.h"
#include "term/signals.h"
#include "term/sys.h"
#include "term/terminal.h"

namespace term {

namespace {

constexpr std::chrono::nanoseconds kFramePeriod{1'000'000'000 / 60};
constexpr std::chrono::milliseconds kReaderGrace{500};
constexpr size_t kReadSize = 256;
// A terminal sends a paste in one burst: a paste that has had no byte for this long has
// lost its end marker, and what is typed after it is keys again.
constexpr std::chrono::milliseconds kPasteGap{1000};
// The rest of a key cut off by the end of a read is already on its way.
constexpr std::chrono::milliseconds kKeyGap{100};
// How many more reads a read that ends in ESC may take in while bytes are waiting.
constexpr int kEscReads = 4;

bool isTerminal(int fd) {
  termios t;
  return ::tcgetattr(fd, &t) == 0;
}

enum class wake { readable, stop, idle };

// Waits until `fd` is readable, `stopFd` is (or poll fails other than with EINTR: stop),
// or `timeout` has passed without either (idle); a negative timeout never passes.
wake waitReadable(int fd, int stopFd, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return wake::stop;
    if (n == 0) return wake::idle;
    if (p[1].revents != 0) return wake::stop;
    if (p[0].revents != 0) return wake::readable;
  }
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return retryEintr([&] { return ::poll(&p, 1, 0); }) > 0 && (p.revents & POLLIN) != 0;
}

Error threadError(const char* what, const std::system_error& e) {
  return Error(std::string("could not start the ") + what + " thread: " +
               errnoText(e.code().value()));
}

// Runs a command on its own thread and hands its message over. The thread is never joined:
// nothing waits for commands, so the state it touches is shared, not borrowed.
void startCommand(Cmd cmd, const std::shared_ptr<handover>& hand) {
  try {
    std::thread([cmd = std::move(cmd), hand] {
      nameThread("command");
      try {
        Msg msg = cmd();
        hand->give({std::move(msg), std::nullopt});
      } catch (...) {
        hand->forceStop({describeException(std::current_exception()), currentTrace()});
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The run cannot go on without its command; the runner must not wait for the cycle.
    hand->raise(threadError("command", e));
  }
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
  std::optional<Error> start() {
    try {
      thread_ = std::thread([this] {
        nameThread("commands");
        try {
          runQueue();
        } catch (...) {
          hand_->forceStop({describeException(std::current_exception()), currentTrace()});
        }
      });
    } catch (const std::system_error& e) {
      return threadError("command runner", e);
    }
    return std::nullopt;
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
  void runQueue() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      Cmd cmd = std::move(queue_.front());
      queue_.erase(queue_.begin());
      startCommand(std::move(cmd), hand_);
    }
  }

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

// Hands the events over; false when the loop is ending and they were dropped.
bool handOver(readerState& st, std::vector<Msg> msgs) {
  bool dropped = false;
  for (Msg& m : msgs)
    if (!st.hand->give({std::move(m), std::nullopt})) dropped = true;
  return !dropped;
}

void readKeys(readerState& st) {
  char buf[kReadSize];
  for (;;) {
    // What the decoder holds is given up when nothing more comes for a while, so that a
    // lost paste end marker cannot swallow every later key.
    std::chrono::milliseconds gap(-1);
    if (st.decoder.holds() == keyDecoder::holding::paste) gap = kPasteGap;
    if (st.decoder.holds() == keyDecoder::holding::sequence) gap = kKeyGap;
    wake w = waitReadable(st.fd, st.wake.read.get(), gap);
    if (w == wake::stop) return;
    if (w == wake::idle) {
      if (!handOver(st, st.decoder.flush())) return;
      continue;
    }
    ssize_t n = retryEintr([&] { return ::read(st.fd, buf, sizeof buf); });
    if (n == 0) return;  // end of input: the loop goes on without keys
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      st.hand->give({Msg{}, Error("error reading input: " + errnoText(errno))});
      return;
    }
    std::string_view bytes(buf, static_cast<size_t>(n));
    // ESC last in a read is the esc key only when nothing follows it: a read that ends in
    // ESC while more bytes wait (a key or paste marker cut at the read's size) takes them
    // in, so the cut cannot turn a paste into typed keys.
    std::string longer;
    for (int more = 0; more < kEscReads && bytes.back() == '\x1b' && readableNow(st.fd); ++more) {
      if (longer.empty()) longer.assign(bytes);
      ssize_t m = retryEintr([&] { return ::read(st.fd, buf, sizeof buf); });
      if (m <= 0) break;
      longer.append(buf, static_cast<size_t>(m));
      bytes = longer;
    }
    if (!handOver(st, st.decoder.decode(bytes))) return;
  }
}

void readInput(std::shared_ptr<readerState> st) {
  nameThread("input");
  try {
    readKeys(*st);
  } catch (...) {
    st->hand->forceStop({describeException(std::current_exception()), currentTrace()});
  }
  std::lock_guard lock(st->mu);
  st->finished = true;
  st->cv.notify_all();
}

// A reported size of 0 columns or 0 rows (a serial console before stty sets one) is no
// size: the screen is drawn as without a terminal, uncut.
resizeMsg reportedSize(const winsize& ws) {
  if (ws.ws_col == 0 || ws.ws_row == 0) return {0, 0};
  return {ws.ws_col, ws.ws_row};
}

// Everything the loop holds while it runs; torn down in the order of the end.
class uiLoop {
 public:
  uiLoop(programModel& m, const loopOptions& o) : model_(m), opts_(o) {}
  loopOutcome run();

 private:
  enum class ending { normal, forced };

  loopOutcome started();
  loopOutcome finish(ending how, std::optional<Error> err, bool modelKept, int endSignal = 0);
  void stopListeners(bool endedBySignal);
  std::optional<Error> startThread(std::thread& t, const char* name, void (uiLoop::*body)());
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
  void jobListener();

  programModel& model_;
  loopOptions opts_;
  int in_ = -1;
  Fd tty_;
  bool outIsTerminal_ = false;
  std::shared_ptr<handover> hand_ = std::make_shared<handover>();
  std::unique_ptr<painter> painter_;
  // Declared after the painter, so destroyed before it: whatever way run is left, the
  // terminal is given back.
  std::unique_ptr<terminalState> term_;
  signalPipe quit_;
  signalPipe resize_;
  signalPipe jobs_;
  Pipe stopListeners_;
  std::thread signalThread_, sizeThread_, jobThread_;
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

// A thread of the loop: a fault in it stops the loop as a fault in a command does, and a
// thread that cannot be started is an error of run.
std::optional<Error> uiLoop::startThread(std::thread& t, const char* name,
                                         void (uiLoop::*body)()) {
  try {
    t = std::thread([this, name, body] {
      nameThread(name);
      try {
        (this->*body)();
      } catch (...) {
        hand_->forceStop({describeException(std::current_exception()), currentTrace()});
      }
    });
  } catch (const std::system_error& e) {
    return threadError(name, e);
  }
  return std::nullopt;
}

void uiLoop::signalListener() {
  if (waitReadable(quit_.fd(), stopListeners_.read.get()) != wake::readable) return;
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
    if (!hand_->give({reportedSize(ws), std::nullopt})) return;
    if (waitReadable(resize_.fd(), stopListeners_.read.get()) != wake::readable) return;
  }
}

// Job control: stopped (kill -TSTP), the tool gives the terminal back to the shell
// first; continued, it takes it again and paints its frame anew below the shell's lines.
void uiLoop::jobListener() {
  for (;;) {
    if (waitReadable(jobs_.fd(), stopListeners_.read.get()) != wake::readable) return;
    int sig = jobs_.take();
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
}

void uiLoop::stopListeners(bool endedBySignal) {
  hand_->close();
  if (stopListeners_.write.valid()) {
    char b = 1;
    retryEintr([&] { return ::write(stopListeners_.write.get(), &b, 1); });
  }
  if (signalThread_.joinable()) signalThread_.join();
  if (sizeThread_.joinable()) sizeThread_.join();
  if (jobThread_.joinable()) jobThread_.join();
  if (runner_) runner_->stop();
  // The end has begun: a signal that arrives from now on is dropped until the terminal
  // is restored, so it cannot end the process with the terminal raw. Only after a
  // signal that itself ended the loop does a second one end the process at once.
  if (!endedBySignal) (void)quit_.hold();
}

loopOutcome uiLoop::finish(ending how, std::optional<Error> err, bool modelKept,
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
  stopListeners(endSignal != 0);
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
      if (readerThread_.joinable()) readerThread_.detach();
      (void)tty_.release();
    }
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
  term_ = std::make_unique<terminalState>(in_, opts_.outFd);
  if (Status st = term_->enterRaw(); !st)
    return {true, Error("error entering raw mode: " + st.error().text())};
  try {
    return started();
  } catch (...) {
    // A fault in the loop's own code (out of memory, say): the terminal is still given
    // back and run still returns.
    std::string what = describeException(std::current_exception());
    return finish(ending::forced, Error("fault in the UI loop: " + what), false);
  }
}

loopOutcome uiLoop::started() {
  outIsTerminal_ = isTerminal(opts_.outFd);
  if (outIsTerminal_) {
    // The painter learns the size before its first tick: a first frame painted without it
    // would not be cut, and a line wrapped at the edge would push every later repaint one
    // row down. The size listener still delivers the same size as the first resizeMsg.
    winsize ws{};
    if (retryEintr([&] { return ::ioctl(opts_.outFd, TIOCGWINSZ, &ws); }) == 0) {
      resizeMsg size = reportedSize(ws);
      painter_->takeSize(size.columns, size.rows);
      sizeTaken_ = size;
    }
  }

  term_->hideCursorAndPaste();
  painter_->watch(
      [hand = hand_](int err) { hand->raise(Error("error writing output: " + errnoText(err))); },
      [hand = hand_](std::string description, std::string trace) {
        hand->forceStop({std::move(description), std::move(trace)});
      });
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
  try {
    readerThread_ = std::thread(readInput, reader_);
  } catch (const std::system_error& e) {
    reader_.reset();
    return finish(ending::forced, Error("error creating input reader: " +
                                        threadError("input", e).text()), true);
  }
  if (auto e = startThread(signalThread_, "signals", &uiLoop::signalListener))
    return finish(ending::forced, std::move(*e), true);
  // A stop signal the tool was started with ignored stays ignored (install skips it).
  if (int e = jobs_.install({SIGTSTP, SIGCONT}, false))
    return finish(ending::forced, Error("error installing signal handlers: " + errnoText(e)), true);
  if (auto e = startThread(jobThread_, "jobs", &uiLoop::jobListener))
    return finish(ending::forced, std::move(*e), true);
  if (outIsTerminal_) {
    if (int e = resize_.install({SIGWINCH}, false))
      return finish(ending::normal, Error("error listening for size changes: " + errnoText(e)), true);
    if (auto e = startThread(sizeThread_, "sizes", &uiLoop::sizeListener))
      return finish(ending::forced, std::move(*e), true);
  }
  if (auto e = runner_->start()) return finish(ending::forced, std::move(*e), true);

  cycleEnd end = cycle();
  if (modelFault_) return finish(ending::forced, std::nullopt, false);
  if (end.forced) {
    caughtFault f = *hand_->fault();
    loopOutcome out = finish(ending::forced, Error("program was killed: context canceled"), true);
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
