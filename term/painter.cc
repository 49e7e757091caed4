#include "term/painter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "term/fault.h"
#include "term/sys.h"

namespace term {

using std::chrono::steady_clock;

painter::painter(int outFd, std::chrono::nanoseconds period)
    // A period below one nanosecond would make the tick grid meaningless.
    : outFd_(outFd), period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)) {}

painter::~painter() { stopTimer(); }

void painter::storeView(std::string view) {
  std::lock_guard lk(mu_);
  if (view.empty()) {
    // assign(1, ' ') rather than = " ": the latter trips a false -Wrestrict of g++ 12 at -O3.
    pending_.assign(1, ' ');
  } else {
    pending_ = std::move(view);
  }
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
  std::string out;
  {
    std::lock_guard lk(mu_);
    out = frameLocked();
  }
  writeOut(out);
}

// The frame is built against the last frame written; the writer lock, held from here until
// the frame is out, keeps the next frame from being built before this one is written.
std::string painter::frameLocked() {
  if (paused_) return {};
  std::string out = paintFrame(st_, pending_);
  if (!out.empty()) pending_.clear();
  return out;
}

// An output that can no longer be written (a closed pipe, a hung-up terminal) ends the
// loop: the screen is lost, and the run goes on unseen otherwise. Called with the writer
// lock only: a terminal that stops reading blocks this write, never a store.
void painter::writeOut(std::string_view bytes) {
  if (bytes.empty() || writeAll(outFd_, bytes.data(), bytes.size()) || writeFailed_) return;
  writeFailed_ = true;
  if (onWriteFailed_) onWriteFailed_(errno);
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

// Waits for a frame on its way out: once paused, nothing of the painter's reaches the
// terminal, which is about to be the shell's.
void painter::pause() {
  std::lock_guard wlk(writeMu_);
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

// Sets the tick timer for the next grid tick when something waits to be painted. Ticks
// that would find nothing are never set, so an idle screen costs no wake-ups, and the timer
// thread wakes once per frame rather than once to learn of a view and again for its tick.
void painter::armLocked() {
  if (!running_ || armed_ || paused_ || !framePending(st_, pending_)) return;
  // Frames stay on the grid start + k * period: the next tick strictly after now, and
  // never the tick just painted, so two frames never share one tick.
  long long k = (steady_clock::now() - start_) / period_ + 1;
  if (k <= lastTick_) k = lastTick_ + 1;
  auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (start_ + k * period_).time_since_epoch());
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(at.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(at.count() % 1'000'000'000);
  if (::timerfd_settime(tick_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return;
  armed_ = true;
  armedTick_ = k;
}

Status painter::startTimer() {
  std::lock_guard tlk(timerMu_);
  if (timer_.joinable()) return {};
  // steady_clock is CLOCK_MONOTONIC here, so the grid and the timerfd agree.
  Fd tick(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (!tick.valid()) return Error("could not start the frame timer: " + errnoText(errno));
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) return Error("could not start the frame timer: " + errnoText(errno));
  {
    std::lock_guard lk(mu_);
    tick_ = std::move(tick);
    stop_ = std::move(stop);
    start_ = steady_clock::now();
    lastTick_ = 0;
    armed_ = false;
    running_ = true;
    armLocked();
  }
  try {
    timer_ = std::thread([this] { timerLoop(); });
  } catch (const std::system_error& e) {
    std::lock_guard lk(mu_);
    running_ = false;
    return Error("could not start the frame timer: " + errnoText(e.code().value()));
  }
  return {};
}

void painter::stopTimer() {
  std::lock_guard tlk(timerMu_);
  if (!timer_.joinable()) return;
  uint64_t one = 1;
  (void)retryEintr([&] { return ::write(stop_.get(), &one, sizeof one); });
  timer_.join();
  timer_ = std::thread();
  std::lock_guard lk(mu_);
  running_ = false;
  armed_ = false;
  tick_.reset();
  stop_.reset();
}

void painter::timerLoop() {
  nameThread("frames");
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
    (void)retryEintr([&] { return ::read(tick_.get(), &expirations, sizeof expirations); });
    std::lock_guard wlk(writeMu_);
    std::string out;
    {
      std::lock_guard lk(mu_);
      armed_ = false;
      lastTick_ = armedTick_;
      out = frameLocked();
    }
    writeOut(out);
    // Views stored while the frame was on its way armed the timer for the newest of them;
    // a frame that could not be written meanwhile was never built.
  }
}

frameState painter::state() const {
  std::lock_guard lk(mu_);
  return st_;
}

std::string painter::pendingView() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace term
