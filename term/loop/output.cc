#include "term/loop/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace term {

namespace {

// A terminal or a pipe is opened again without O_NONBLOCK's effect on others; a file is
// written as it is, since writing it never waits for a reader; anything else gets none.
base::Fd openWithoutWaiting(int fd) {
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return base::Fd();
  if (S_ISREG(sb.st_mode)) return base::Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!S_ISCHR(sb.st_mode) && !S_ISFIFO(sb.st_mode)) return base::Fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return base::Fd();
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  base::Fd again(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A pipe in packet mode stays one (open refuses the flag, fcntl takes it): each frame
  // stays one write for whoever reads.
  if (again.valid() && (flags & O_DIRECT) != 0 &&
      ::fcntl(again.get(), F_SETFL, O_NONBLOCK | O_DIRECT) != 0)
    return base::Fd();
  return again;
}

}  // namespace

output::output(int fd) : fd_(fd), nowFd_(openWithoutWaiting(fd)) {}

void output::add(std::string_view bytes) {
  if (failed_) return;
  if (done_ == queued_.size()) {
    queued_.clear();
    done_ = 0;
  }
  queued_.append(bytes);
}

int output::waitFd() const {
  if (!pending()) return -1;
  return nowFd_.valid() ? nowFd_.get() : fd_;
}

base::Result<> output::writeNow() {
  const int fd = nowFd_.valid() ? nowFd_.get() : fd_;
  while (pending()) {
    ssize_t n = base::retryEintr(
        [&] { return ::write(fd, queued_.data() + done_, queued_.size() - done_); });
    if (n > 0) {
      done_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    const int err = n < 0 ? errno : EIO;
    failed_ = true;
    queued_.clear();
    done_ = 0;
    return base::Error::fromErrno(err);
  }
  return {};
}

bool output::finishBy(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    if (!writeNow().ok()) return false;
    if (!pending()) return !failed_;
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{waitFd(), POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
  queued_.clear();
  done_ = 0;
  return false;
}

}  // namespace term
