#include "term/handover.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace term {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

uint32_t* futexWord(std::atomic<uint32_t>& w) { return reinterpret_cast<uint32_t*>(&w); }

// Sleeps while `word` holds `seen`, until `until` if given; false once `until` has passed.
// steady_clock is CLOCK_MONOTONIC here, the clock of a FUTEX_WAIT_BITSET deadline.
bool sleepWhile(std::atomic<uint32_t>& word, uint32_t seen,
                const std::optional<std::chrono::steady_clock::time_point>& until) {
  timespec at{};
  if (until) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch());
    at.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  }
  long r = ::syscall(SYS_futex, futexWord(word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                     until ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

}  // namespace

// With mu_ held: whatever the cycle waits for may have arrived.
void handover::wakeCycleLocked() {
  news_.fetch_add(1, std::memory_order_relaxed);
  if (cycleAsleep_) (void)::syscall(SYS_futex, futexWord(news_), FUTEX_WAKE_PRIVATE, 1);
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
                               std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!offers_.empty() || fault_ || raised_) break;
    // The word is read under the lock that every change of it holds, so a change after
    // this read makes the sleep return at once.
    const uint32_t seen = news_.load(std::memory_order_relaxed);
    cycleAsleep_ = true;
    lock.unlock();
    const bool inTime = sleepWhile(news_, seen, until);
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

void handover::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  wakeCycleLocked();
}

void handover::raise(Error err) {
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
