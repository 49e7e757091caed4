#include "term/command.h"

#include <thread>

namespace term {

Cmd batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds)
    if (c) kept.push_back(std::move(c));
  if (kept.empty()) return nullptr;
  if (kept.size() == 1) return std::move(kept.front());
  return [kept = std::move(kept)]() -> Msg { return batchMsg{kept}; };
}

Msg Cmd::operator()() const {
  if (quits_) return quitMsg{};
  if (!tick_) return run_();
  std::this_thread::sleep_until(tick_->deadline);
  return tick_->make(std::chrono::system_clock::now());
}

Cmd tick(std::chrono::nanoseconds delay,
         std::function<Msg(std::chrono::system_clock::time_point)> make) {
  // The deadline is fixed now, so a command that starts late still fires on time.
  return Cmd(tickCommand{std::chrono::steady_clock::now() + delay, std::move(make)});
}

Cmd quit() { return Cmd(quitCommand{}); }

}  // namespace term
