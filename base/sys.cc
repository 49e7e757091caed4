#include "base/sys.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>

namespace base {

namespace {
std::string lowerFirst(std::string s) {
  // The platform describes errors in sentence case; inside a longer message they read
  // better starting in lower case.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return lowerFirst(text);
}

std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  return lowerFirst(d);
}

Error Error::fromErrno(int err) { return Error(errorKind::io, err, errnoText(err)); }

Result<> writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = retryEintr([&] { return ::write(fd, p, size); });
    if (n < 0) return Error::fromErrno(errno);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself. Not close-on-exec: it stands for a standard
    // descriptor, which a program started from here has as well.
    int got = ::open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) ::close(got);
  }
}

void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

Result<Pipe> makePipe(bool nonblocking) {
  int fds[2];
  int flags = O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0);
  if (::pipe2(fds, flags) != 0) return Error::fromErrno(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace base
