// A loop that does nothing but wake a given number of times a second (60 unless told) on a
// timerfd, for a given number of seconds: the yardstick that bench/idle_cpu.sh measures
// the program's idle CPU against. Given a number of bytes as well, it writes that many to
// standard output at each wake, in one write: the least a program that repaints a spinner
// at that rate can cost.
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s SECONDS [WAKES_PER_SECOND [BYTES_PER_WAKE]]\n",
                 argv[0]);
    return 2;
  }
  const long seconds = std::strtol(argv[1], nullptr, 10);
  const long rate = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 60;
  const long bytes = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (bytes < 0 || bytes > 4096) {
    std::fprintf(stderr, "bytes per wake must be 0 to 4096\n");
    return 2;
  }
  char frame[4096];
  std::memset(frame, ' ', sizeof frame);
  if (bytes > 0) frame[0] = '\r';
  if (rate < 1 || rate > 1000) {
    std::fprintf(stderr, "wakes per second must be 1 to 1000\n");
    return 2;
  }
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "timerfd_create: %s\n", std::strerror(errno));
    return 1;
  }
  const long period = 1'000'000'000L / rate;
  itimerspec every{};
  every.it_interval.tv_nsec = period;
  every.it_value.tv_nsec = period;
  if (::timerfd_settime(fd, 0, &every, nullptr) != 0) {
    std::fprintf(stderr, "timerfd_settime: %s\n", std::strerror(errno));
    return 1;
  }
  // Expirations are counted, so a late wake-up still ends the run on time.
  uint64_t fired = 0;
  const uint64_t total = static_cast<uint64_t>(seconds) * static_cast<uint64_t>(rate);
  while (fired < total) {
    uint64_t n = 0;
    ssize_t r = ::read(fd, &n, sizeof n);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof n)) {
      std::fprintf(stderr, "read timerfd: %s\n", std::strerror(errno));
      return 1;
    }
    fired += n;
    if (bytes > 0 && ::write(STDOUT_FILENO, frame, static_cast<size_t>(bytes)) != bytes) {
      std::fprintf(stderr, "write: %s\n", std::strerror(errno));
      return 1;
    }
  }
  ::close(fd);
  return 0;
}
