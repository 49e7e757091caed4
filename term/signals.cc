#include "term/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace term {

namespace {

// The pipe each signal is routed to, read by the handler; -1 for none.
std::atomic<int> routed[NSIG];

extern "C" void onSignal(int sig) {
  if (sig <= 0 || sig >= NSIG) return;
  int fd = routed[sig].load(std::memory_order_relaxed);
  if (fd < 0) return;
  int saved = errno;
  // The byte names the signal, so the loop can tell which one ended it.
  char b = static_cast<char>(sig);
  // Non-blocking: when the pipe is full a wake-up is already pending.
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

void setDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

base::Result<> signalPipe::route(int sig, bool resetOnArrival) {
  routed[sig].store(pipe_.write.get());
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | (resetOnArrival ? SA_RESETHAND : 0);
  if (::sigaction(sig, &sa, nullptr) != 0) return base::Error::fromErrno(errno);
  return {};
}

base::Result<> signalPipe::install(std::initializer_list<int> signals, bool resetOnArrival) {
  auto made = base::makePipe(true);
  if (!made.ok()) return made.error();
  pipe_ = std::move(*made);
  resetOnArrival_ = resetOnArrival;
  for (int sig : signals) {
    // A signal the process was started with ignored (nohup, trap '') was ignored on
    // purpose, for this process and what it starts: it stays ignored, as in a shell.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return base::Error::fromErrno(errno);
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    if (auto r = route(sig, resetOnArrival); !r.ok()) return r;
    signals_.push_back(sig);
    installed_.push_back(sig);
  }
  return {};
}

void signalPipe::restoreDefaults() {
  for (int sig : signals_) setDefault(sig);
  signals_.clear();
}

base::Result<> signalPipe::hold() {
  signals_.clear();
  for (int sig : installed_) {
    if (auto r = route(sig, false); !r.ok()) return r;
    signals_.push_back(sig);
  }
  return {};
}

void signalPipe::raiseDefault(int sig) {
  setDefault(sig);
  ::raise(sig);
  (void)route(sig, resetOnArrival_);
}

void signalPipe::drain() {
  char buf[64];
  while (base::retryEintr([&] { return ::read(pipe_.read.get(), buf, sizeof buf); }) > 0) {
  }
}

int signalPipe::take() {
  unsigned char b = 0;
  if (base::retryEintr([&] { return ::read(pipe_.read.get(), &b, 1); }) != 1) return 0;
  return b;
}

signalPipe::~signalPipe() {
  restoreDefaults();
  for (int sig : installed_) routed[sig].store(-1);
}

}  // namespace term
