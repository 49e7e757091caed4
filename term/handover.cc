#include "term/handover.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace term {

base::Result<> handover::prepare(base::sleeper::mode how) {
  bell_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!bell_.valid()) return base::Error::fromErrno(errno);
  sleeper_ = std::make_unique<base::sleeper>(bell_.get(), how);
  return {};
}

// Writes `carry`, if any, then sleeps until the bell rings or `timeout` (if given) passes;
// false once it has passed. A signal cuts the sleep short, and the caller looks again.
bool handover::sleep(std::optional<std::chrono::nanoseconds> timeout, base::sleepWrite* carry) {
  switch (sleeper_->sleep(carry, timeout)) {
    case base::sleeper::woke::timeout:
      return false;
    case base::sleeper::woke::wakeFd: {
      uint64_t rings;
      (void)base::retryEintr([&] { return ::read(bell_.get(), &rings, sizeof rings); });
      return true;
    }
    case base::sleeper::woke::interrupted:
      return true;
  }
  return true;
}

// With mu_ held: whatever the cycle waits for may have arrived.
void handover::wakeCycleLocked() {
  if (cycleAsleep_) nudge();
}

bool handover::give(delivery d) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  offer o{std::move(d)};
  offers_.push_back(&o);
  wakeCycleLocked();
  cv_.wait(lock, [&] { return o.taken || closed_; });
  if (o.taken) return true;
  offers_.erase(std::remove(offers_.begin(), offers_.end(), &o), offers_.end());
  return false;
}

handover::taken handover::take(delivery& out,
                               std::optional<std::chrono::steady_clock::time_point> until,
                               base::sleepWrite* carry) {
  using std::chrono::nanoseconds;
  std::unique_lock lock(mu_);
  for (;;) {
    const bool ready = !offers_.empty() || fault_ || raised_;
    if (ready && carry == nullptr) break;
    // Marked under the lock that every producer holds, so one that comes after this rings
    // the bell, and the sleep below returns at once.
    cycleAsleep_ = !ready;
    lock.unlock();
    // With something at hand already, the sleep only writes.
    std::optional<nanoseconds> timeout;
    if (ready) {
      timeout = nanoseconds(0);
    } else if (until) {
      timeout = std::chrono::duration_cast<nanoseconds>(*until - std::chrono::steady_clock::now());
    }
    const bool inTime = sleep(timeout, carry);
    carry = nullptr;
    lock.lock();
    cycleAsleep_ = false;
    if (!inTime && offers_.empty() && !fault_ && !raised_) return taken::timeout;
  }
  if (fault_) return taken::forcedStop;
  if (raised_) {
    out = {Msg{}, std::move(raised_)};
    raised_.reset();
    closed_ = true;
    cv_.notify_all();
    return taken::delivery;
  }
  offer* o = offers_.front();
  offers_.pop_front();
  out = std::move(o->d);
  o->taken = true;
  cv_.notify_all();
  return taken::delivery;
}

void handover::nudge() {
  const uint64_t one = 1;
  (void)base::retryEintr([&] { return ::write(bell_.get(), &one, sizeof one); });
}

void handover::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  wakeCycleLocked();
}

void handover::raise(base::Error err) {
  std::lock_guard lock(mu_);
  if (closed_ || raised_) return;
  raised_ = std::move(err);
  wakeCycleLocked();
}

void handover::forceStop(caughtFault fault) {
  std::lock_guard lock(mu_);
  if (!fault_) fault_ = std::move(fault);
  closed_ = true;
  cv_.notify_all();
  wakeCycleLocked();
}

std::optional<caughtFault> handover::fault() const {
  std::lock_guard lock(mu_);
  return fault_;
}

}  // namespace term
