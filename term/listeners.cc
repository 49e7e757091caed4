#include "term/listeners.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "term/keys.h"
#include "term/threads.h"

namespace term {

namespace {

constexpr size_t kReadSize = 256;
// A terminal sends a paste in one burst: a paste that has had no byte for this long has
// lost its end marker, and what is typed after it is keys again.
constexpr std::chrono::milliseconds kPasteGap{1000};
// The rest of a key cut off by the end of a read is already on its way.
constexpr std::chrono::milliseconds kKeyGap{100};
// How many more reads a read that ends in ESC may take in while bytes are waiting.
constexpr int kEscReads = 4;

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return base::retryEintr([&] { return ::poll(&p, 1, 0); }) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

wake waitReadable(int fd, int stopFd, std::chrono::milliseconds timeout) {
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

void sendWake(const base::Pipe& p) {
  if (!p.write.valid()) return;
  char b = 1;
  (void)base::retryEintr([&] { return ::write(p.write.get(), &b, 1); });
}

base::Result<resizeMsg> querySize(int fd) {
  winsize ws{};
  if (base::retryEintr([&] { return ::ioctl(fd, TIOCGWINSZ, &ws); }) != 0)
    return base::Error::fromErrno(errno);
  return resizeMsg{ws.ws_col, ws.ws_row};
}

namespace {

base::Result<> makeWakePipe(base::Pipe& into) {
  auto made = base::makePipe(true);
  if (!made.ok()) return made.error();
  into = std::move(*made);
  return {};
}

}  // namespace

base::Result<> listeners::prepare() { return makeWakePipe(stop_); }

base::Result<> listeners::start(const char* name, std::function<void()> body) {
  std::thread t;
  if (auto r = startGuarded(t, name, hand_, std::move(body)); !r.ok()) return r;
  threads_.push_back(std::move(t));
  return {};
}

base::Result<> listeners::startSignals(signalPipe& quit) {
  return start("signals", [this, &quit] {
    if (waitReadable(quit.fd(), stop_.read.get()) != wake::readable) return;
    // From the first signal on the loop no longer listens: a second one ends the process.
    int sig = quit.take();
    quit.restoreDefaults();
    hand_->give({quitMsg{sig}, std::nullopt});
  });
}

base::Result<> listeners::startJobs(signalPipe& jobs, std::function<void(int)> onSignal) {
  return start("jobs", [this, &jobs, onSignal = std::move(onSignal)] {
    while (waitReadable(jobs.fd(), stop_.read.get()) == wake::readable) onSignal(jobs.take());
  });
}

base::Result<> listeners::startSizes(signalPipe& resize, int fd) {
  return start("sizes", [this, &resize, fd] {
    for (;;) {
      resize.drain();
      base::Result<resizeMsg> size = querySize(fd);
      if (!size.ok()) {
        hand_->give({Msg{}, size.error()});
        return;
      }
      if (!hand_->give({*size, std::nullopt})) return;
      if (waitReadable(resize.fd(), stop_.read.get()) != wake::readable) return;
    }
  });
}

void listeners::stop() {
  sendWake(stop_);
  for (auto t = threads_.rbegin(); t != threads_.rend(); ++t)
    if (t->joinable()) t->join();
  threads_.clear();
}

// The input reader's state is shared with its thread, which may outlive the loop when it
// does not finish within the grace period at the end.
struct readerState {
  int fd = -1;
  base::Pipe wake;
  keyDecoder decoder;
  std::shared_ptr<handover> hand;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

namespace {

// Hands the events over; false when the loop is ending and they were dropped.
bool giveAll(readerState& st, std::vector<decodedInput> events) {
  bool dropped = false;
  for (decodedInput& e : events)
    if (!st.hand->give({std::move(e.msg), std::nullopt})) dropped = true;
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
      if (!giveAll(st, st.decoder.flush())) return;
      continue;
    }
    ssize_t n = base::retryEintr([&] { return ::read(st.fd, buf, sizeof buf); });
    if (n == 0) return;  // end of input: the loop goes on without keys
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      st.hand->give({Msg{}, base::Error::wrap("error reading input", base::Error::fromErrno(errno))});
      return;
    }
    std::string_view bytes(buf, static_cast<size_t>(n));
    // ESC last in a read is the esc key only when nothing follows it: a read that ends in
    // ESC while more bytes wait (a key or paste marker cut at the read's size) takes them
    // in, so the cut cannot turn a paste into typed keys.
    std::string longer;
    for (int more = 0; more < kEscReads && bytes.back() == '\x1b' && readableNow(st.fd); ++more) {
      if (longer.empty()) longer.assign(bytes);
      ssize_t m = base::retryEintr([&] { return ::read(st.fd, buf, sizeof buf); });
      if (m <= 0) break;
      longer.append(buf, static_cast<size_t>(m));
      bytes = longer;
    }
    if (!giveAll(st, st.decoder.decode(bytes, std::chrono::steady_clock::now()))) return;
  }
}

}  // namespace

inputReader::inputReader(std::shared_ptr<handover> hand) : st_(std::make_shared<readerState>()) {
  st_->hand = std::move(hand);
}

inputReader::~inputReader() {
  if (running()) stop(std::nullopt);
}

base::Result<> inputReader::prepare() { return makeWakePipe(st_->wake); }

base::Result<> inputReader::start(int fd) {
  st_->fd = fd;
  std::thread t;
  // The thread holds the state itself: it may outlive the reader.
  auto body = [st = st_] {
    runGuarded(*st->hand, [&] { readKeys(*st); });
    std::lock_guard lock(st->mu);
    st->finished = true;
    st->cv.notify_all();
  };
  try {
    t = std::thread([body] {
      base::nameThread("input");
      body();
    });
  } catch (const std::system_error& e) {
    return threadError("input", e);
  }
  thread_ = std::move(t);
  return {};
}

bool inputReader::stop(std::optional<std::chrono::milliseconds> grace) {
  sendWake(st_->wake);
  bool done = false;
  if (grace) {
    std::unique_lock lock(st_->mu);
    done = st_->cv.wait_for(lock, *grace, [&] { return st_->finished; });
  }
  if (done) {
    thread_.join();
  } else if (thread_.joinable()) {
    thread_.detach();
  }
  return done;
}

}  // namespace term
