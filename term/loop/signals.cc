#include "term/loop/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace term {

namespace {

// The pipe the handler writes to; -1 for none.
std::atomic<int> routedTo{-1};

extern "C" void onSignal(int sig) {
  int fd = routedTo.load(std::memory_order_relaxed);
  if (fd < 0) return;
  int saved = errno;
  // The byte names the signal, so the loop can tell which one came.
  char b = static_cast<char>(sig);
  // Non-blocking: when the pipe is full the loop has plenty to read already.
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

void setDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

base::Result<> route(int sig) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, nullptr) != 0) return base::Error::fromErrno(errno);
  return {};
}

}  // namespace

base::Result<> signalPipe::install(std::initializer_list<int> signals) {
  if (!pipe_.read.valid()) {
    auto made = base::makePipe(true);
    if (!made.ok()) return made.error();
    pipe_ = std::move(*made);
    routedTo.store(pipe_.write.get());
  }
  for (int sig : signals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return base::Error::fromErrno(errno);
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    if (auto r = route(sig); !r.ok()) return r;
    routed_.push_back(sig);
  }
  return {};
}

int signalPipe::take() {
  unsigned char b = 0;
  if (base::retryEintr([&] { return ::read(pipe_.read.get(), &b, 1); }) != 1) return 0;
  return b;
}

void signalPipe::restoreDefaults() {
  for (int sig : routed_) setDefault(sig);
  routed_.clear();
}

void signalPipe::raiseDefault(int sig) {
  setDefault(sig);
  ::raise(sig);
  (void)route(sig);
}

signalPipe::~signalPipe() {
  restoreDefaults();
  routedTo.store(-1);
}

}  // namespace term
