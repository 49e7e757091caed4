#include "term/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace term {

namespace {

std::atomic<int> quitFd{-1};
std::atomic<int> resizeFd{-1};

void notify(int fd) {
  if (fd < 0) return;
  int saved = errno;
  char b = 1;
  // Non-blocking: when the pipe is full a wake-up is already pending.
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

extern "C" void onQuitSignal(int) { notify(quitFd.load(std::memory_order_relaxed)); }
extern "C" void onResizeSignal(int) { notify(resizeFd.load(std::memory_order_relaxed)); }

int installHandler(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return ::sigaction(sig, &sa, nullptr) == 0 ? 0 : errno;
}

void setDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int quitSignals::install() {
  if (int err = makePipe(pipe_, true)) return err;
  quitFd.store(pipe_.write.get());
  // SA_RESETHAND: the signal's second arrival has its default effect even before the
  // listener has had a chance to run.
  int flags = SA_RESETHAND | SA_RESTART;
  if (int err = installHandler(SIGINT, onQuitSignal, flags)) return err;
  if (int err = installHandler(SIGTERM, onQuitSignal, flags)) return err;
  installed_ = true;
  return 0;
}

void quitSignals::restoreDefaults() {
  if (!installed_) return;
  setDefault(SIGINT);
  setDefault(SIGTERM);
  installed_ = false;
}

quitSignals::~quitSignals() {
  restoreDefaults();
  quitFd.store(-1);
}

int resizeSignals::install() {
  if (int err = makePipe(pipe_, true)) return err;
  resizeFd.store(pipe_.write.get());
  if (int err = installHandler(SIGWINCH, onResizeSignal, SA_RESTART)) return err;
  installed_ = true;
  return 0;
}

void resizeSignals::restoreDefaults() {
  if (!installed_) return;
  setDefault(SIGWINCH);
  installed_ = false;
}

void resizeSignals::drain() {
  char buf[64];
  while (retryEintr([&] { return ::read(pipe_.read.get(), buf, sizeof buf); }) > 0) {
  }
}

resizeSignals::~resizeSignals() {
  restoreDefaults();
  resizeFd.store(-1);
}

}  // namespace term
