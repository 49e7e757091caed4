#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace robust {

/// The whole contents of the file at `path`, or empty when it cannot be read. For the
/// small programs the tests start (probe, attacker), which link nothing else.
inline std::string readWholeFile(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace robust
