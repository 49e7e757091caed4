#include "orlavex/lockwait.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/sys.h"

namespace orlavex {

std::optional<pid_t> lockHolder(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  return probe.l_pid;
}

bool waitForLock(const std::string& path, std::chrono::milliseconds every,
                 std::chrono::milliseconds limit, const std::function<void(pid_t)>& waiting) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool told = false;
  for (;;) {
    std::optional<pid_t> holder = lockHolder(path);
    if (!holder) return true;
    if (!told) {
      waiting(*holder);
      told = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace orlavex
