#pragma once

#include <cerrno>
#include <string>
#include <unistd.h>

#include "base/error.h"

namespace base {

/// Calls `f` until it stops failing with EINTR and returns its last result.
template <class F>
auto retryEintr(F&& f) {
  for (;;) {
    auto r = f();
    if (!(r == -1 && errno == EINTR)) return r;
  }
}

/// The system's description of an error number, first letter in lower case
/// ("permission denied").
std::string errnoText(int err);

/// The system's description of a signal, first letter in lower case ("killed").
std::string signalText(int sig);

/// Writes all of `data` to `fd`, retrying short writes and EINTR; an io error with the
/// errno value when a write fails.
Result<> writeAll(int fd, const void* data, size_t size);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing opened
/// later takes its number and gets what was meant for standard input, output or error.
/// Call first, before anything is opened.
void openClosedStandardDescriptors();

/// Names the calling thread (at most 15 bytes), as tools such as top and /proc show it.
void nameThread(const char* name);

/// An owned file descriptor, closed when the owner goes away. Not copyable.
class Fd {
 public:
  Fd() = default;
  /// Takes ownership of `fd` (-1 for none).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  /// The descriptor, or -1.
  int get() const { return fd_; }
  /// True when a descriptor is held.
  bool valid() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor (never retried: a retried close may close a reused number)
  /// and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// A pipe whose both ends are close-on-exec from creation.
struct Pipe {
  Fd read;
  Fd write;
};

/// A new pipe, close-on-exec from creation, optionally non-blocking.
Result<Pipe> makePipe(bool nonblocking = false);

}  // namespace base
