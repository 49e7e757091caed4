// A loop that does nothing but wake 60 times a second on a timerfd, for a given number of
// seconds: the yardstick that bench/idle_cpu.sh measures the program's idle CPU against.

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
    return 2;
  }
  const long seconds = std::strtol(argv[1], nullptr, 10);
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "timerfd_create: %s\n", std::strerror(errno));
    return 1;
  }
  const long period = 1'000'000'000L / 60;
  itimerspec every{};
  every.it_interval.tv_nsec = period;
  every.it_value.tv_nsec = period;
  if (::timerfd_settime(fd, 0, &every, nullptr) != 0) {
    std::fprintf(stderr, "timerfd_settime: %s\n", std::strerror(errno));
    return 1;
  }
  // Expirations are counted, so a late wake-up still ends the run on time.
  uint64_t fired = 0;
  const uint64_t total = static_cast<uint64_t>(seconds) * 60;
  while (fired < total) {
    uint64_t n = 0;
    ssize_t r = ::read(fd, &n, sizeof n);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof n)) {
      std::fprintf(stderr, "read timerfd: %s\n", std::strerror(errno));
      return 1;
    }
    fired += n;
  }
  ::close(fd);
  return 0;
}
