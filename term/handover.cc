#include "term/handover.h"

#include <algorithm>

namespace term {

bool handover::give(delivery d) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  offer o{std::move(d)};
  offers_.push_back(&o);
  cv_.notify_all();
  cv_.wait(lock, [&] { return o.taken || closed_; });
  if (o.taken) return true;
  offers_.erase(std::remove(offers_.begin(), offers_.end(), &o), offers_.end());
  return false;
}

handover::taken handover::take(delivery& out,
                               std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !offers_.empty() || fault_ || raised_; };
  if (until) {
    if (!cv_.wait_until(lock, *until, ready)) return taken::timeout;
  } else {
    cv_.wait(lock, ready);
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
}

void handover::raise(base::Error err) {
  std::lock_guard lock(mu_);
  if (closed_ || raised_) return;
  raised_ = std::move(err);
  cv_.notify_all();
}

void handover::forceStop(caughtFault fault) {
  std::lock_guard lock(mu_);
  if (!fault_) fault_ = std::move(fault);
  closed_ = true;
  cv_.notify_all();
}

std::optional<caughtFault> handover::fault() const {
  std::lock_guard lock(mu_);
  return fault_;
}

}  // namespace term
