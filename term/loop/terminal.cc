#include "term/loop/terminal.h"

#include <cstdlib>
#include <exception>

#include "base/sys.h"
#include "term/loop/fault.h"

namespace term {

namespace {

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kPasteOn[] = "\x1b[?2004h";
// The line the cursor is on is erased first: after a paint the cursor rests at the start
// of the frame's last line, which shows nothing, so the whole frame stays on the screen.
constexpr char kEnd[] = "\x1b[2K\r";
constexpr char kPasteOff[] = "\x1b[?2004l";
constexpr char kCursorShown[] = "\x1b[?25h\x1b[?1002l\x1b[?1003l\x1b[?1006l";

std::atomic<terminalState*> live{nullptr};
std::terminate_handler previous = nullptr;

void setAttributes(int fd, const termios& t) {
  (void)base::retryEintr([&] { return ::tcsetattr(fd, TCSANOW, &t); });
}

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
  restoreAttributes();
  terminalState* self = this;
  if (live.compare_exchange_strong(self, nullptr)) std::set_terminate(previous);
}

base::Result<> terminalState::enterRaw() {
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

std::string terminalState::hideCursorAndPaste() {
  cursorHidden_ = true;
  pasteOn_ = true;
  return std::string(kHideCursor) + kPasteOn;
}

void terminalState::restoreInput() {
  if (!rawOn_ || suspended_) return;
  termios t = saved_;
  t.c_oflag = raw_.c_oflag;
  setAttributes(in_, t);
}

std::string terminalState::undoSequences() const {
  std::string seq;
  if (pasteOn_ || cursorHidden_) seq += kEnd;
  if (pasteOn_) seq += kPasteOff;
  if (cursorHidden_) seq += kCursorShown;
  return seq;
}

std::string terminalState::endSequences() {
  std::string seq = suspended_ ? std::string() : undoSequences();
  cursorHidden_ = pasteOn_ = false;
  return seq;
}

void terminalState::restoreAttributes() {
  if (rawOn_ && !suspended_) setAttributes(in_, saved_);
  rawOn_ = suspended_ = false;
}

std::string terminalState::suspend() {
  if (suspended_) return {};
  std::string seq = undoSequences();
  suspended_ = true;
  return seq;
}

void terminalState::giveInputBack() {
  if (rawOn_ && suspended_) setAttributes(in_, saved_);
}

std::string terminalState::redoSequences() {
  if (rawOn_) setAttributes(in_, raw_);
  std::string seq;
  if (cursorHidden_) seq += kHideCursor;
  if (pasteOn_) seq += kPasteOn;
  return seq;
}

bool terminalState::resume(std::string& sequences) {
  if (!suspended_) return false;
  suspended_ = false;
  sequences = redoSequences();
  return true;
}

std::string terminalState::reassert() { return suspended_ ? std::string() : redoSequences(); }

void restoreForTerminate() {
  terminalState* t = live.exchange(nullptr);
  if (t == nullptr || t->suspended_) return;
  // One write: a frame may still be on its way meanwhile, and a write to a terminal is not
  // interleaved with another one.
  std::string seq = t->undoSequences();
  (void)base::writeAll(t->out_, seq.data(), seq.size());
  if (t->rawOn_) setAttributes(t->in_, t->saved_);
}

}  // namespace term
