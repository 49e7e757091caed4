// A loop that does nothing but wake a given number of times a second (60 unless told) on a
// timerfd, for a given number of seconds: the yardstick that bench/idle_cpu.sh measures
// the program's idle CPU against. Given a number of bytes as well, it writes that many to
// standard output at each wake, in one write: the least a program that repaints a spinner
// at that rate can cost.
//
// With "one-call" after the bytes, it hands each write and the sleep that follows it to
// the kernel in one system call (base::sleeper, the program's own: io_uring, the write and
// the timeout waited for together) instead of a write and then a read of the timerfd. A
// write to a pseudo-terminal wakes a kernel worker that often takes the CPU from the writer
// as the write returns to it; a writer that never returns between the write and its sleep
// gives the CPU up instead.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/sleep.h"

namespace {

// Each wake's write and the sleep until the next wake handed to the kernel in one call by
// the program's own sleeper, woken by nothing else: the least the program's cycle does.
int runOneCall(long seconds, long rate, const char* frame, long bytes) {
  // Non-blocking, as the painter opens its output, so that the kernel makes the write at
  // once in the sleeping call.
  base::Fd out(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  base::Fd bell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!out.valid() || !bell.valid()) {
    std::fprintf(stderr, "one-call: %s\n", std::strerror(errno));
    return 1;
  }
  base::sleeper sleep(bell.get());
  if (sleep.inUse() != base::sleeper::mode::oneCall) {
    std::fprintf(stderr, "one-call: the kernel refuses io_uring here\n");
    return 1;
  }
  using std::chrono::steady_clock;
  const std::chrono::nanoseconds period(1'000'000'000L / rate);
  steady_clock::time_point next = steady_clock::now();
  const long total = seconds * rate;
  for (long i = 0; i < total; ++i) {
    next += period;
    // The frame of the wake before, then the sleep until the next wake.
    base::sleepWrite w{out.get(), std::string_view(frame, static_cast<size_t>(bytes))};
    base::sleeper::woke how = base::sleeper::woke::interrupted;
    while (how == base::sleeper::woke::interrupted)
      how = sleep.sleep(i > 0 ? &w : nullptr, next - steady_clock::now());
    if (i > 0 && (!w.written.ok() || *w.written != static_cast<size_t>(bytes))) {
      std::fprintf(stderr, "one-call: the write failed\n");
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "one-call") != 0)) {
    std::fprintf(stderr, "usage: %s SECONDS [WAKES_PER_SECOND [BYTES_PER_WAKE [one-call]]]\n",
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
  if (argc == 5) {
    if (bytes == 0) {
      std::fprintf(stderr, "one-call needs bytes to write\n");
      return 2;
    }
    return runOneCall(seconds, rate, frame, bytes);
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
