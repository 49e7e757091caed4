#include "term/painter.h"

#include <system_error>
#include <utility>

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
  // Only a timer asleep for lack of work needs the news; one already waiting for its
  // tick will see the latest view when the tick comes.
  if (timerIdle_) wake_.notify_one();
}

void painter::takeSize(int columns, int rows) {
  std::lock_guard lk(mu_);
  takeFrameSize(st_, columns, rows);
  // A view that matched the forgotten last frame is now worth painting again.
  if (timerIdle_) wake_.notify_one();
}

void painter::paint() {
  std::lock_guard lk(mu_);
  paintLocked();
}

void painter::paintLocked() {
  std::string out = paintFrame(st_, pending_);
  if (out.empty()) return;
  // A failed write is not reported: an output that can no longer be written has nowhere to
  // show it, and the loop learns of a lost terminal from its input and size queries.
  (void)writeAll(outFd_, out.data(), out.size());
  pending_.clear();
}

void painter::writeSequence(std::string_view seq) {
  std::lock_guard lk(mu_);
  (void)writeAll(outFd_, seq.data(), seq.size());
}

Status painter::startTimer() {
  std::lock_guard tlk(timerMu_);
  if (timer_.joinable()) return {};
  {
    std::lock_guard lk(mu_);
    stopping_ = false;
  }
  steady_clock::time_point start = steady_clock::now();
  try {
    timer_ = std::thread([this, start] { timerLoop(start); });
  } catch (const std::system_error& e) {
    return Error("could not start the frame timer: " + errnoText(e.code().value()));
  }
  return {};
}

void painter::stopTimer() {
  std::lock_guard tlk(timerMu_);
  if (!timer_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  timer_.join();
  timer_ = std::thread();
}

void painter::timerLoop(steady_clock::time_point start) {
  std::unique_lock lk(mu_);
  long long lastTick = 0;  // grid index of the last tick that painted; 0 = none yet
  for (;;) {
    // Ticks that would find nothing to paint are skipped by sleeping until there is
    // something, so an idle screen costs no wake-ups at all.
    timerIdle_ = true;
    wake_.wait(lk, [&] { return stopping_ || framePending(st_, pending_); });
    timerIdle_ = false;
    if (stopping_) return;

    // Frames stay on the grid start + k * period: the next tick strictly after now, and
    // never the tick just painted, so two frames never share one tick.
    long long k = (steady_clock::now() - start) / period_ + 1;
    if (k <= lastTick) k = lastTick + 1;
    if (wake_.wait_until(lk, start + k * period_, [&] { return stopping_; })) return;
    paintLocked();
    lastTick = k;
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
