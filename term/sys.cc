#include "term/sys.h"

#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>

namespace term {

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

bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = retryEintr([&] { return ::write(fd, p, size); });
    if (n < 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void nameThread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

int makePipe(Pipe& out, bool nonblocking) {
  int fds[2];
  int flags = O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0);
  if (::pipe2(fds, flags) != 0) return errno;
  out.read.reset(fds[0]);
  out.write.reset(fds[1]);
  return 0;
}

}  // namespace term
