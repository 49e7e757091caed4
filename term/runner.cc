#include "term/runner.h"

#include <system_error>
#include <utility>

#include "base/sys.h"
#include "term/threads.h"

namespace term {

namespace {

// Runs a command on its own thread and hands its message over. The thread is never joined:
// nothing waits for commands, so the state it touches is shared, not borrowed.
void startCommand(Cmd cmd, const std::shared_ptr<handover>& hand) {
  try {
    std::thread([cmd = std::move(cmd), hand] {
      base::nameThread("command");
      runGuarded(*hand, [&] { hand->give({cmd(), std::nullopt}); });
    }).detach();
  } catch (const std::system_error& e) {
    // The run cannot go on without its command; the runner must not wait for the cycle.
    hand->raise(threadError("command", e));
  }
}

}  // namespace

void commandRunner::submit(Cmd cmd) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(cmd));
  cv_.notify_one();
}

base::Result<> commandRunner::start() {
  return startGuarded(thread_, "command runner", hand_, [this] { runQueue(); });
}

void commandRunner::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void commandRunner::runQueue() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    Cmd cmd = std::move(queue_.front());
    queue_.erase(queue_.begin());
    startCommand(std::move(cmd), hand_);
  }
}

}  // namespace term
