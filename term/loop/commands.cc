/*
 * Runs each command on a detached thread that shares ownership of the queue, so a command
 * outliving the loop still posts into live memory. Posting and taking hold one lock, which makes
 * the list and the eventfd's count change together. The eventfd has to exist before the first
 * command starts.
 */
#include "term/loop/commands.h"

#include <sys/eventfd.h>

#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "term/loop/fault.h"

namespace term {

base::Result<> commandThreads::prepare() {
  q_->bell.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!q_->bell.valid()) return base::Error::fromErrno(errno);
  return {};
}

int commandThreads::fd() const { return q_->bell.get(); }

void commandThreads::queue::post(posted p) {
  std::lock_guard lock(mu);
  if (closed) return;
  // The bell rings for the first post only: the loop takes all that wait at once.
  const bool first = items.empty();
  items.push_back(std::move(p));
  // Three posts before a take ring once; takeAll empties the list, so the fourth rings again.
  if (first) {
    const uint64_t one = 1;
    (void)base::retryEintr([&] { return ::write(bell.get(), &one, sizeof one); });
  }
}

base::Result<> commandThreads::start(Cmd cmd) {
  try {
    std::thread([cmd = std::move(cmd), q = q_] {
      base::nameThread("command");
      posted p;
      try {
        p.msg = cmd();
      } catch (...) {
        p.fault = faultError();
        p.trace = currentTrace();
      }
      q->post(std::move(p));
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error(base::errorKind::io, e.code().value(),
                       "could not start the command thread: " + base::errnoText(e.code().value()));
  }
  return {};
}

std::vector<posted> commandThreads::takeAll() {
  std::lock_guard lock(q_->mu);
  // Reading resets the eventfd's count to zero. It is non-blocking, so with nothing posted the
  // read fails at once instead of hanging with the lock held.
  uint64_t rings;
  (void)base::retryEintr([&] { return ::read(q_->bell.get(), &rings, sizeof rings); });
  std::vector<posted> out(std::make_move_iterator(q_->items.begin()),
                          std::make_move_iterator(q_->items.end()));
  q_->items.clear();
  return out;
}

void commandThreads::close() {
  std::lock_guard lock(q_->mu);
  q_->closed = true;
  q_->items.clear();
}

}  // namespace term
