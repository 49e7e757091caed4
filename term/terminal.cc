#include "term/terminal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "base/sys.h"
#include "term/fault.h"

namespace term {

namespace {

constexpr char kHideAndPaste[] = "\x1b[?25l\x1b[?2004h";
// The line the cursor is on is erased first: after a paint the cursor rests at the start
// of the frame's last line, which shows nothing, so the whole frame stays on the screen.
constexpr char kEnd[] = "\x1b[2K\r";
constexpr char kPasteOff[] = "\x1b[?2004l";
constexpr char kCursorShown[] = "\x1b[?25h\x1b[?1002l\x1b[?1003l\x1b[?1006l";

std::atomic<terminalState*> live{nullptr};
std::terminate_handler previous = nullptr;

void put(int fd, const char* s) { (void)base::writeAll(fd, s, std::char_traits<char>::length(s)); }

[[noreturn]] void onTerminate() {
  restoreForTerminate();
  std::string line = "Error: ";
  if (std::exception_ptr e = std::current_exception()) {
    line += "uncaught exception: " + describeException(e);
  } else {
    line += "the program was terminated";
  }
  line += "\n";
  (void)base::writeAll(2, line.data(), line.size());
  std::abort();
}

}  // namespace

terminalState::terminalState(int inFd, int outFd) : in_(inFd), out_(outFd) {
  terminalState* none = nullptr;
  // One owner at a time is the terminate handler's: the loop runs once.
  if (live.compare_exchange_strong(none, this)) previous = std::set_terminate(onTerminate);
}

terminalState::~terminalState() {
  restore();
  terminalState* self = this;
  if (live.compare_exchange_strong(self, nullptr)) std::set_terminate(previous);
}

base::Result<> terminalState::enterRaw() {
  std::lock_guard lock(mu_);
  if (::tcgetattr(in_, &saved_) != 0) return base::Error::fromErrno(errno);
  raw_ = saved_;
  raw_.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw_.c_oflag &= ~tcflag_t(OPOST);
  raw_.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw_.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  raw_.c_cflag |= CS8;
  raw_.c_cc[VMIN] = 1;
  raw_.c_cc[VTIME] = 0;
  if (::tcsetattr(in_, TCSANOW, &raw_) != 0) return base::Error::fromErrno(errno);
  rawOn_ = true;
  return {};
}

void terminalState::hideCursorAndPaste() {
  std::lock_guard lock(mu_);
  put(out_, kHideAndPaste);
  cursorHidden_ = true;
  pasteOn_ = true;
}

void terminalState::undoLocked() {
  // One write: on the terminate path a frame may still be painted meanwhile, and a write
  // to a terminal is not interleaved with another one.
  char seq[sizeof kEnd + sizeof kPasteOff + sizeof kCursorShown] = "";
  if (pasteOn_ || cursorHidden_) std::strcat(seq, kEnd);
  if (pasteOn_) std::strcat(seq, kPasteOff);
  if (cursorHidden_) std::strcat(seq, kCursorShown);
  put(out_, seq);
  if (rawOn_) (void)base::retryEintr([&] { return ::tcsetattr(in_, TCSANOW, &saved_); });
}

void terminalState::redoLocked() {
  if (rawOn_) (void)base::retryEintr([&] { return ::tcsetattr(in_, TCSANOW, &raw_); });
  if (cursorHidden_) put(out_, "\x1b[?25l");
  if (pasteOn_) put(out_, "\x1b[?2004h");
}

void terminalState::restore() {
  std::lock_guard lock(mu_);
  if (!suspended_) undoLocked();
  rawOn_ = cursorHidden_ = pasteOn_ = suspended_ = false;
}

void terminalState::suspend() {
  std::lock_guard lock(mu_);
  if (suspended_) return;
  undoLocked();
  suspended_ = true;
}

bool terminalState::resume() {
  std::lock_guard lock(mu_);
  if (!suspended_) return false;
  suspended_ = false;
  redoLocked();
  return true;
}

void terminalState::reassert() {
  std::lock_guard lock(mu_);
  if (!suspended_) redoLocked();
}

void restoreForTerminate() {
  terminalState* t = live.exchange(nullptr);
  if (t == nullptr || t->suspended_) return;
  t->undoLocked();
}

}  // namespace term
