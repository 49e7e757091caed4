#include "base/sleep.h"

#include <linux/io_uring.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

timespec toTimespec(nanoseconds ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  return t;
}

// What a write's completion says: the count, or nothing written when the output was full
// (the write was cut off), or the error of an output that is gone.
Result<size_t> writeOutcome(long res) {
  if (res >= 0) return static_cast<size_t>(res);
  if (res == -EAGAIN || res == -EWOULDBLOCK || res == -ECANCELED || res == -EINTR)
    return size_t{0};
  return Error::fromErrno(static_cast<int>(-res));
}

// Tags of the requests in flight, carried through the kernel in user_data.
constexpr uint64_t kWrite = 1;
constexpr uint64_t kCancel = 2;
constexpr uint64_t kWake = 3;

}  // namespace

// The smallest io_uring the sleeper needs: a few entries, used by one thread, its memory
// mapped once. At most four requests are in flight: a write, its cancellation and the two
// polls of the wake descriptor.
struct sleeper::ring {
  int fd = -1;
  void* sqMap = MAP_FAILED;
  size_t sqMapSize = 0;
  void* cqMap = MAP_FAILED;
  size_t cqMapSize = 0;
  void* sqesMap = MAP_FAILED;
  size_t sqesMapSize = 0;
  unsigned* sqHead = nullptr;
  unsigned* sqTail = nullptr;
  unsigned* sqArray = nullptr;
  unsigned sqMask = 0;
  unsigned* cqHead = nullptr;
  unsigned* cqTail = nullptr;
  unsigned cqMask = 0;
  io_uring_cqe* cqes = nullptr;
  io_uring_sqe* sqes = nullptr;
  unsigned queued = 0;
  unsigned wakeArmed = 0;  // polls of the wake descriptor in the kernel

  ~ring() {
    // Closing the ring cancels the poll still in flight.
    if (sqesMap != MAP_FAILED) ::munmap(sqesMap, sqesMapSize);
    if (cqMap != MAP_FAILED && cqMap != sqMap) ::munmap(cqMap, cqMapSize);
    if (sqMap != MAP_FAILED) ::munmap(sqMap, sqMapSize);
    if (fd >= 0) ::close(fd);
  }

  // False where the kernel or its policy (a container's seccomp filter, a hardened
  // kernel's io_uring_disabled) refuses io_uring, or lacks the waits with a timeout.
  bool open() {
    // Completions are handled only when the sleeper waits for them, on its own thread: the
    // kernel runs no work for the ring at other times, and none that could take the CPU
    // from the sleeper between the write and the sleep. Kernels before 6.1 lack the flags.
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    fd = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &p));
    if (fd < 0 && errno == EINVAL) {
      p = io_uring_params{};
      fd = static_cast<int>(::syscall(SYS_io_uring_setup, 4, &p));
    }
    if (fd < 0) return false;
    if ((p.features & IORING_FEAT_EXT_ARG) == 0 || (p.features & IORING_FEAT_NODROP) == 0)
      return false;
    sqMapSize = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cqMapSize = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single && cqMapSize > sqMapSize) sqMapSize = cqMapSize;
    sqMap = ::mmap(nullptr, sqMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                   IORING_OFF_SQ_RING);
    if (sqMap == MAP_FAILED) return false;
    cqMap = single ? sqMap
                   : ::mmap(nullptr, cqMapSize, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
    if (cqMap == MAP_FAILED) return false;
    sqesMapSize = p.sq_entries * sizeof(io_uring_sqe);
    sqesMap = ::mmap(nullptr, sqesMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                     IORING_OFF_SQES);
    if (sqesMap == MAP_FAILED) return false;
    auto* s = static_cast<char*>(sqMap);
    auto* c = static_cast<char*>(cqMap);
    sqHead = reinterpret_cast<unsigned*>(s + p.sq_off.head);
    sqTail = reinterpret_cast<unsigned*>(s + p.sq_off.tail);
    sqArray = reinterpret_cast<unsigned*>(s + p.sq_off.array);
    sqMask = *reinterpret_cast<unsigned*>(s + p.sq_off.ring_mask);
    cqHead = reinterpret_cast<unsigned*>(c + p.cq_off.head);
    cqTail = reinterpret_cast<unsigned*>(c + p.cq_off.tail);
    cqMask = *reinterpret_cast<unsigned*>(c + p.cq_off.ring_mask);
    cqes = reinterpret_cast<io_uring_cqe*>(c + p.cq_off.cqes);
    sqes = static_cast<io_uring_sqe*>(sqesMap);
    return true;
  }

  io_uring_sqe& next() {
    const unsigned at = (*sqTail + queued) & sqMask;
    io_uring_sqe& e = sqes[at];
    std::memset(&e, 0, sizeof e);
    sqArray[at] = at;
    ++queued;
    return e;
  }

  // Hands what was queued to the kernel with the call; true when the kernel took it all.
  // Whatever the call's result, what it took is in flight.
  long enter(unsigned minComplete, const timespec* wait, bool& taken) {
    const unsigned tail = *sqTail + queued;
    __atomic_store_n(sqTail, tail, __ATOMIC_RELEASE);
    const unsigned submit = queued;
    queued = 0;
    unsigned flags = IORING_ENTER_GETEVENTS;
    io_uring_getevents_arg arg{};
    __kernel_timespec ts{};
    if (wait != nullptr) {
      ts.tv_sec = wait->tv_sec;
      ts.tv_nsec = wait->tv_nsec;
      arg.ts = reinterpret_cast<uint64_t>(&ts);
      flags |= IORING_ENTER_EXT_ARG;
    }
    long r = ::syscall(SYS_io_uring_enter, fd, submit, minComplete, flags,
                       wait != nullptr ? static_cast<void*>(&arg) : nullptr,
                       wait != nullptr ? sizeof arg : size_t{0});
    taken = __atomic_load_n(sqHead, __ATOMIC_ACQUIRE) == tail;
    return r;
  }
};

sleeper::sleeper(int wakeFd, mode wanted) : wakeFd_(wakeFd) {
  if (wanted != mode::oneCall) return;
  auto r = std::make_unique<ring>();
  if (r->open()) ring_ = std::move(r);
}

sleeper::~sleeper() = default;

sleeper::woke sleeper::sleep(sleepWrite* w, std::optional<nanoseconds> timeout) {
  const bool writing = w != nullptr && !w->bytes.empty();
  if (w != nullptr) w->written = size_t{0};
  if (ring_) {
    sleepWrite none;
    return ringSleep(writing ? *w : none, writing, timeout);
  }
  return pollSleep(writing ? w : nullptr, timeout);
}

sleeper::woke sleeper::pollSleep(sleepWrite* w, std::optional<nanoseconds> timeout) {
  const steady_clock::time_point start = steady_clock::now();
  if (w != nullptr) {
    ssize_t n = retryEintr([&] { return ::write(w->fd, w->bytes.data(), w->bytes.size()); });
    w->written = writeOutcome(n >= 0 ? n : -errno);
  }
  timespec left{};
  if (timeout) {
    const nanoseconds rest = *timeout - (steady_clock::now() - start);
    if (rest.count() <= 0) return woke::timeout;
    left = toTimespec(rest);
  }
  pollfd p{wakeFd_, POLLIN, 0};
  int n = ::ppoll(&p, 1, timeout ? &left : nullptr, nullptr);
  if (n > 0 && (p.revents & POLLIN) != 0) return woke::wakeFd;
  if (n == 0) return woke::timeout;
  return woke::interrupted;
}

// The sleep waits for two completions. The wake descriptor is polled twice, and one ring
// completes both polls; a write that the output takes at once completes at once. So the
// sleep ends at the first ring when the write is done, and also when it still waits for
// room in a full output: that write is cancelled then, and the caller sends its bytes
// again later. No timer is set for the write, so a frame costs the kernel no more than the
// write and the sleep.
sleeper::woke sleeper::ringSleep(sleepWrite& w, bool writing,
                                 std::optional<nanoseconds> timeout) {
  ring& r = *ring_;
  const steady_clock::time_point start = steady_clock::now();
  const bool sleeping = !timeout || timeout->count() > 0;
  if (!writing && !sleeping) return woke::timeout;
  unsigned writeOpen = 0;  // completions of the write and of its cancellation still to come
  if (writing) {
    io_uring_sqe& e = r.next();
    e.opcode = IORING_OP_WRITE;
    e.fd = w.fd;
    e.addr = reinterpret_cast<uint64_t>(w.bytes.data());
    e.len = static_cast<uint32_t>(w.bytes.size());
    e.off = static_cast<uint64_t>(-1);  // the descriptor's own position, as write(2) does
    e.user_data = kWrite;
    writeOpen = 1;
  }
  const unsigned armed = r.wakeArmed;
  if (sleeping) {
    for (unsigned i = armed; i < 2; ++i) {
      io_uring_sqe& p = r.next();
      p.opcode = IORING_OP_POLL_ADD;
      p.fd = wakeFd_;
      p.poll32_events = POLLIN;
      p.user_data = kWake;
    }
  }
  timespec left{};
  if (timeout && sleeping) left = toTimespec(*timeout);
  bool taken = false;
  (void)r.enter(sleeping ? 2 : 0, timeout && sleeping ? &left : nullptr, taken);
  if (!taken) {
    // The kernel refused the requests themselves (a filter that lets the ring be set up but
    // not used): sleep the other way from now on, this sleep included.
    ring_.reset();
    std::optional<nanoseconds> rest;
    if (timeout) rest = *timeout - (steady_clock::now() - start);
    return pollSleep(writing ? &w : nullptr, rest);
  }
  if (sleeping) r.wakeArmed = 2;
  // Whether a timeout, a signal or completions ended the call, the ring says what is done.
  bool rang = false;
  bool cancelled = false;
  for (;;) {
    unsigned head = *r.cqHead;
    const unsigned tail = __atomic_load_n(r.cqTail, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
      const io_uring_cqe& c = r.cqes[head & r.cqMask];
      if (c.user_data == kWrite) {
        w.written = writeOutcome(c.res);
        --writeOpen;
      } else if (c.user_data == kCancel) {
        --writeOpen;
      } else if (c.user_data == kWake) {
        if (r.wakeArmed > 0) --r.wakeArmed;
        rang = rang || c.res >= 0;
      }
    }
    __atomic_store_n(r.cqHead, head, __ATOMIC_RELEASE);
    if (writeOpen == 0) break;
    // The write waits for room: what it wrote must be known before anyone writes after it.
    if (!cancelled) {
      io_uring_sqe& c = r.next();
      c.opcode = IORING_OP_ASYNC_CANCEL;
      c.addr = kWrite;
      c.user_data = kCancel;
      ++writeOpen;
      cancelled = true;
    }
    bool again = false;
    (void)r.enter(writeOpen, nullptr, again);
  }
  if (rang) return woke::wakeFd;
  if (!sleeping || (timeout && steady_clock::now() - start >= *timeout)) return woke::timeout;
  return woke::interrupted;
}

}  // namespace base
