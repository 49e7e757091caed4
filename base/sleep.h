#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/sys.h"

namespace base {

/// Bytes a sleep writes before it begins, and what became of them.
struct sleepWrite {
  /// Where to write; the descriptor should not block (a write that would wait is cut off).
  int fd = -1;
  std::string_view bytes;
  /// Set by the sleep: how many bytes the output took, or the error of a descriptor that can
  /// no longer be written.
  Result<size_t> written = size_t{0};
};

/// Sleeps until a wake descriptor is readable or a time has passed, writing some bytes first.
/// Where the kernel allows it (io_uring), the write and the sleep are one system call: the
/// thread never returns to user space between them, so the task the write wakes (a terminal's
/// kernel worker) does not take the CPU from it at that return, and a frame costs one run.
/// Elsewhere it writes and then polls. Used by the thread that made it: the kernel may refuse
/// a ring's requests from any other, and the sleeper then writes and polls from that call on.
class sleeper {
 public:
  /// How a sleeper sleeps.
  enum class mode { oneCall, writeThenPoll };

  /// A sleeper woken by `wakeFd` (not owned, kept open while the sleeper lives); one call
  /// when `wanted` is oneCall and the kernel takes it. Never fails: a refused ring is the
  /// poll mode.
  explicit sleeper(int wakeFd, mode wanted = mode::oneCall);
  ~sleeper();
  sleeper(const sleeper&) = delete;
  sleeper& operator=(const sleeper&) = delete;

  /// The mode in use.
  mode inUse() const { return ring_ ? mode::oneCall : mode::writeThenPoll; }

  /// What ended a sleep.
  enum class woke { wakeFd, timeout, interrupted };

  /// Writes `w` when given (as much as its descriptor takes without waiting, the rest left to
  /// the caller), then sleeps until the wake descriptor is readable, `timeout` has passed
  /// (none: no limit; zero or less: no sleep) or a signal arrives, and says which. The wake
  /// descriptor is not read.
  woke sleep(sleepWrite* w, std::optional<std::chrono::nanoseconds> timeout);

 private:
  struct ring;

  woke pollSleep(sleepWrite* w, std::optional<std::chrono::nanoseconds> timeout);
  woke ringSleep(sleepWrite& w, bool writing, std::optional<std::chrono::nanoseconds> timeout);

  const int wakeFd_;
  std::unique_ptr<ring> ring_;  // none in the poll mode
};

}  // namespace base
