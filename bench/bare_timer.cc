// A loop that does nothing but wake a given number of times a second (60 unless told) on a
// timerfd, for a given number of seconds: the yardstick that bench/idle_cpu.sh measures
// the program's idle CPU against. Given a number of bytes as well, it writes that many to
// standard output at each wake, in one write: the least a program that repaints a spinner
// at that rate can cost.
//
// With "one-call" after the bytes, it hands each write and the sleep that follows it to
// the kernel in one system call (io_uring: the write and an absolute timeout, waited for
// together) instead of a write and then a read of the timerfd. A write to a pseudo-terminal
// wakes a kernel worker that often takes the CPU from the writer as the write returns to
// it; a writer that never returns between the write and its sleep gives the CPU up instead.

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The smallest io_uring: one submission ring of a few entries, used from one thread.
class ring {
 public:
  bool open() {
    io_uring_params p{};
    fd_ = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &p));
    if (fd_ < 0) return false;
    const size_t sqBytes = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const size_t cqBytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const size_t both = sqBytes > cqBytes ? sqBytes : cqBytes;
    void* sq = ::mmap(nullptr, both, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                      IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) return false;
    void* cq = sq;
    if (!(p.features & IORING_FEAT_SINGLE_MMAP)) {
      cq = ::mmap(nullptr, cqBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                  IORING_OFF_CQ_RING);
      if (cq == MAP_FAILED) return false;
    }
    void* sqes = ::mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return false;
    auto* s = static_cast<char*>(sq);
    auto* c = static_cast<char*>(cq);
    sqTail_ = reinterpret_cast<unsigned*>(s + p.sq_off.tail);
    sqMask_ = *reinterpret_cast<unsigned*>(s + p.sq_off.ring_mask);
    sqArray_ = reinterpret_cast<unsigned*>(s + p.sq_off.array);
    cqHead_ = reinterpret_cast<unsigned*>(c + p.cq_off.head);
    cqTail_ = reinterpret_cast<unsigned*>(c + p.cq_off.tail);
    cqMask_ = *reinterpret_cast<unsigned*>(c + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(c + p.cq_off.cqes);
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    return true;
  }
  io_uring_sqe& next() {
    const unsigned t = *sqTail_ + queued_;
    io_uring_sqe& e = sqes_[t & sqMask_];
    std::memset(&e, 0, sizeof e);
    sqArray_[t & sqMask_] = t & sqMask_;
    ++queued_;
    return e;
  }
  // Submits what was queued and waits for as many completions; false on failure. A
  // completion whose result is negative is reported through `failed`.
  bool submitAndWait(int& failed) {
    __atomic_store_n(sqTail_, *sqTail_ + queued_, __ATOMIC_RELEASE);
    unsigned want = queued_, got = 0;
    unsigned submit = queued_;
    queued_ = 0;
    while (got < want) {
      long r = ::syscall(SYS_io_uring_enter, fd_, submit, want - got, IORING_ENTER_GETEVENTS,
                         nullptr, 0);
      if (r < 0 && errno != EINTR) return false;
      if (r > 0) submit -= static_cast<unsigned>(r);
      unsigned h = *cqHead_;
      while (h != __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE)) {
        const io_uring_cqe& c = cqes_[h & cqMask_];
        if (c.res < 0 && !(c.user_data == kTimeout && c.res == -ETIME)) failed = -c.res;
        ++h;
        ++got;
      }
      __atomic_store_n(cqHead_, h, __ATOMIC_RELEASE);
    }
    return true;
  }
  static constexpr uint64_t kTimeout = 2;

 private:
  int fd_ = -1;
  unsigned queued_ = 0;
  unsigned *sqTail_ = nullptr, *sqArray_ = nullptr, *cqHead_ = nullptr, *cqTail_ = nullptr;
  unsigned sqMask_ = 0, cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
};

int runOneCall(long seconds, long rate, const char* frame, long bytes) {
  // Non-blocking, so that the kernel makes the write at once in the submitting call.
  int out = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ring r;
  if (out < 0 || !r.open()) {
    std::fprintf(stderr, "io_uring: %s\n", std::strerror(errno));
    return 1;
  }
  const long period = 1'000'000'000L / rate;
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  __kernel_timespec at{now.tv_sec, now.tv_nsec};
  const long total = seconds * rate;
  for (long i = 0; i < total; ++i) {
    at.tv_nsec += period;
    if (at.tv_nsec >= 1'000'000'000L) {
      at.tv_nsec -= 1'000'000'000L;
      at.tv_sec += 1;
    }
    // The frame of the wake before, then the sleep until the next wake.
    if (i > 0) {
      io_uring_sqe& w = r.next();
      w.opcode = IORING_OP_WRITE;
      w.fd = out;
      w.addr = reinterpret_cast<uint64_t>(frame);
      w.len = static_cast<uint32_t>(bytes);
      w.off = static_cast<uint64_t>(-1);
      w.user_data = 1;
    }
    io_uring_sqe& t = r.next();
    t.opcode = IORING_OP_TIMEOUT;
    t.addr = reinterpret_cast<uint64_t>(&at);
    t.len = 1;
    t.timeout_flags = IORING_TIMEOUT_ABS;
    t.user_data = ring::kTimeout;
    int failed = 0;
    if (!r.submitAndWait(failed) || failed != 0) {
      std::fprintf(stderr, "io_uring: %s\n", std::strerror(failed != 0 ? failed : errno));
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
