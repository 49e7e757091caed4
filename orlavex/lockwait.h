#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orlavex {

/// Where apt keeps the lock of its package lists: `apt update` takes it, and fails at once
/// when another apt holds it, whatever apt is told about waiting for locks.
inline constexpr char kAptListsLock[] = "/var/lib/apt/lists/lock";

/// The process that holds a write lock (as apt takes its locks, with fcntl) on `path` now:
/// its pid, or 0 for one the system does not name (another namespace); none when nobody
/// holds it or there is no such file.
std::optional<pid_t> lockHolder(const std::string& path);

/// Waits while another process holds `path`, looking every `every`, for at most `limit`;
/// `waiting` is told the holder once, when there is a wait at all. True when the lock is
/// free at the end, false when the wait gave up.
bool waitForLock(const std::string& path, std::chrono::milliseconds every,
                 std::chrono::milliseconds limit, const std::function<void(pid_t)>& waiting);

}  // namespace orlavex
