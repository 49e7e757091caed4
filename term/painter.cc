#include "term/painter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "base/sys.h"
#include "term/fault.h"

namespace term {

using std::chrono::steady_clock;

namespace {

// The output once more, as a description of its own that never blocks, for the frames a
// storing thread writes: setting O_NONBLOCK on the output itself would change it for
// everyone who shares it (the shell). A terminal or a pipe is opened again; a file is
// written as it is, since writing it never waits for a reader; anything else gets no
// such descriptor, and its frames all go through the timer thread.
base::Fd openWithoutWaiting(int fd) {
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return base::Fd();
  if (S_ISREG(sb.st_mode)) return base::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!S_ISCHR(sb.st_mode) && !S_ISFIFO(sb.st_mode)) return base::Fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return base::Fd();
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  base::Fd again(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A pipe in packet mode stays one (open refuses the flag, fcntl takes it): each frame
  // stays one write for whoever reads.
  if (again.valid() && (flags & O_DIRECT) != 0 &&
      ::fcntl(again.get(), F_SETFL, O_NONBLOCK | O_DIRECT) != 0)
    return base::Fd();
  return again;
}

}  // namespace

painter::painter(int outFd, std::chrono::nanoseconds period)
    // A period below one nanosecond would make the spacing of frames meaningless.
    : outFd_(outFd),
      period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      nowFd_(openWithoutWaiting(outFd)) {}

painter::~painter() { stopTimer(); }

void painter::storeView(std::string view) {
  std::unique_lock lk(mu_);
  if (view.empty()) {
    // assign(1, ' ') rather than = " ": the latter trips a false -Wrestrict of g++ 12 at -O3.
    pending_.assign(1, ' ');
  } else {
    pending_ = std::move(view);
  }
  // A view that is due is painted here and now, on the storing thread: waking the timer
  // thread for it would cost a second wake-up per frame. Only a write that cannot block
  // is made here; a writer already busy, or an output that cannot take the frame now,
  // leaves it to the timer thread.
  if (!dueNowLocked()) {
    armLocked();
    return;
  }
  if (wakeSleeper_) return;  // frameForSleep builds it for the storer's next sleep
  std::unique_lock wlk(writeMu_, std::try_to_lock);  // try only: mu_ is held
  if (!wlk.owns_lock()) {
    armLocked();
    return;
  }
  frameLocked();
  lk.unlock();
  size_t done = writeNow(frame_);
  if (done == frame_.size()) return;
  lk.lock();
  unwritten_ = frame_.substr(done);
  armLocked();
}

void painter::takeSize(int columns, int rows) {
  std::lock_guard lk(mu_);
  takeFrameSize(st_, columns, rows);
  // A view that matched the forgotten last frame is now worth painting again.
  armLocked();
}

void painter::paint() {
  std::lock_guard wlk(writeMu_);
  finishUnwritten();
  {
    std::lock_guard lk(mu_);
    frameLocked();
  }
  writeOut(frame_);
}

// The frame is built against the last frame written; the writer lock, held from here until
// the frame is out, keeps the next frame from being built before this one is written.
void painter::frameLocked() {
  frame_.clear();
  if (paused_) return;
  paintFrameInto(frame_, st_, pending_);
  if (!frame_.empty()) {
    pending_.clear();
    lastPaint_ = steady_clock::now();
  }
}

// Whether a view waits that may be painted at once: the timer runs, a period has passed
// since the last paint, and no part of a frame is still on its way.
bool painter::dueNowLocked() const {
  return running_ && !paused_ && nowFd_.valid() && unwritten_.empty() &&
         steady_clock::now() - lastPaint_ >= period_ && framePending(st_, pending_);
}

// Writes what the output takes without waiting; returns how much that was. A failure other
// than a full output counts as the whole, as it does for a blocking write.
size_t painter::writeNow(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = base::retryEintr(
        [&] { return ::write(nowFd_.get(), bytes.data() + done, bytes.size() - done); });
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return done;
    writeFailedWith(n < 0 ? errno : EIO);
    return bytes.size();
  }
  return done;
}

// Finishes a frame the storing thread could write only in part; with the writer lock held.
void painter::finishUnwritten() {
  std::string rest;
  {
    std::lock_guard lk(mu_);
    rest.swap(unwritten_);
  }
  writeOut(rest);
}

// An output that can no longer be written (a closed pipe, a hung-up terminal) ends the
// loop: the screen is lost, and the run goes on unseen otherwise. Called with the writer
// lock only: a terminal that stops reading blocks this write, never a store.
void painter::writeOut(std::string_view bytes) {
  if (bytes.empty()) return;
  if (auto r = base::writeAll(outFd_, bytes.data(), bytes.size()); !r.ok())
    writeFailedWith(r.error().code());
}

void painter::writeFailedWith(int err) {
  if (writeFailed_) return;
  writeFailed_ = true;
  if (onWriteFailed_) onWriteFailed_(err);
}

void painter::writeSequence(std::string_view seq) {
  std::lock_guard wlk(writeMu_);
  writeOut(seq);
}

void painter::watch(std::function<void(int)> writeFailed,
                    std::function<void(std::string, std::string)> faulted) {
  std::lock_guard wlk(writeMu_);
  std::lock_guard lk(mu_);
  onWriteFailed_ = std::move(writeFailed);
  onFault_ = std::move(faulted);
}

void painter::paintInSleep(std::function<void()> wakeSleeper) {
  std::lock_guard lk(mu_);
  wakeSleeper_ = std::move(wakeSleeper);
}

std::optional<painter::sleepFrame> painter::frameForSleep() {
  std::unique_lock lk(mu_);
  if (!wakeSleeper_) return std::nullopt;
  // A writer that waits for the writer lock has woken the sleeper: a new frame would make it
  // wait for the next sleep as well.
  if (!dueNowLocked() || writersWaiting_.load() > 0) {
    armLocked();
    return std::nullopt;
  }
  std::unique_lock wlk(writeMu_, std::try_to_lock);  // try only: mu_ is held
  if (!wlk.owns_lock()) {
    armLocked();
    return std::nullopt;
  }
  frameLocked();
  if (frame_.empty()) return std::nullopt;
  sleepFrame f(*this, std::move(wlk));
  f.write.fd = nowFd_.get();
  f.write.bytes = frame_;
  return f;
}

painter::sleepFrame::~sleepFrame() {
  if (p_ != nullptr) p_->tookFromSleep(write);
}

// With the writer lock still held by the frame that the sleep wrote.
void painter::tookFromSleep(const base::sleepWrite& w) {
  size_t done = frame_.size();
  if (w.written.ok()) {
    done = std::min(*w.written, frame_.size());
  } else {
    writeFailedWith(w.written.error().code());
  }
  std::lock_guard lk(mu_);
  if (done < frame_.size()) unwritten_ = frame_.substr(done);
  armLocked();
}

// Waits for a frame on its way out: once paused, nothing of the painter's reaches the
// terminal, which is about to be the shell's.
void painter::pause() {
  // A frame may be on its way out with a sleep, holding the writer lock until it ends.
  ++writersWaiting_;
  if (wakeSleeper_) wakeSleeper_();
  std::unique_lock wlk(writeMu_);
  --writersWaiting_;
  finishUnwritten();
  std::lock_guard lk(mu_);
  paused_ = true;
}

void painter::resumeBelow() {
  std::lock_guard lk(mu_);
  if (!paused_) return;
  paused_ = false;
  // The cursor stands below the shell's lines: nothing painted is above it any more.
  if (pending_.empty()) pending_ = st_.lastFrame;
  st_.lastFrame.clear();
  st_.lastLines.clear();
  st_.linesPainted = 0;
  armLocked();
}

// Sets the timer for one period after the last paint when something waits to be written:
// a frame's rest, or a view. A timer that would find nothing is never set, so an idle screen
// costs no wake-ups.
void painter::armLocked() {
  if (!running_ || armed_) return;
  if (unwritten_.empty() && (paused_ || !framePending(st_, pending_))) return;
  // A frame's rest goes out at once; a view waits until a period has passed since the last
  // paint, so that frames stay at least a period apart.
  steady_clock::time_point when = steady_clock::now();
  if (unwritten_.empty() && lastPaint_ + period_ > when) when = lastPaint_ + period_;
  auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(at.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(at.count() % 1'000'000'000);
  if (::timerfd_settime(tick_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return;
  armed_ = true;
}

base::Result<> painter::startTimer() {
  std::lock_guard tlk(timerMu_);
  if (timer_.joinable()) return {};
  // steady_clock is CLOCK_MONOTONIC here, so the paint times and the timerfd agree.
  base::Fd tick(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  const char* failed = "could not start the frame timer";
  if (!tick.valid()) return base::Error::wrap(failed, base::Error::fromErrno(errno));
  base::Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) return base::Error::wrap(failed, base::Error::fromErrno(errno));
  {
    std::lock_guard lk(mu_);
    tick_ = std::move(tick);
    stop_ = std::move(stop);
    // The start counts as a paint: the first frame follows one period later.
    lastPaint_ = steady_clock::now();
    armed_ = false;
    running_ = true;
    armLocked();
  }
  try {
    timer_ = std::thread([this] { timerLoop(); });
  } catch (const std::system_error& e) {
    std::lock_guard lk(mu_);
    running_ = false;
    return base::Error::wrap(failed, base::Error::fromErrno(e.code().value()));
  }
  return {};
}

void painter::stopTimer() {
  std::lock_guard tlk(timerMu_);
  if (!timer_.joinable()) return;
  uint64_t one = 1;
  (void)base::retryEintr([&] { return ::write(stop_.get(), &one, sizeof one); });
  timer_.join();
  timer_ = std::thread();
  {
    // What is left of a frame goes out before whatever the caller writes next.
    std::lock_guard wlk(writeMu_);
    finishUnwritten();
  }
  std::lock_guard lk(mu_);
  running_ = false;
  armed_ = false;
  tick_.reset();
  stop_.reset();
}

void painter::timerLoop() {
  base::nameThread("frames");
  try {
    timerTicks();
  } catch (...) {
    std::function<void(std::string, std::string)> f;
    {
      std::lock_guard lk(mu_);
      f = onFault_;
    }
    if (f) f(describeException(std::current_exception()), currentTrace());
  }
}

void painter::timerTicks() {
  pollfd fds[2] = {{tick_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    uint64_t expirations;
    (void)base::retryEintr([&] { return ::read(tick_.get(), &expirations, sizeof expirations); });
    std::lock_guard wlk(writeMu_);
    {
      std::lock_guard lk(mu_);
      armed_ = false;
    }
    finishUnwritten();
    {
      std::lock_guard lk(mu_);
      frame_.clear();
      if (steady_clock::now() - lastPaint_ >= period_) frameLocked();
      armLocked();
    }
    writeOut(frame_);
    // Views stored while the frame was on its way armed the timer for the newest of them;
    // a frame that could not be written meanwhile was never built.
  }
}

}  // namespace term
