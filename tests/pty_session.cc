/*
 * Starts a child program on a pseudo-terminal, or on a pipe without one, and drives it from the
 * parent. pump does the reading from master_ and appends to out_; the waiting methods call it over
 * and over, so the child does not stall on a full terminal meanwhile. wait reaps the child and
 * sets status_, after which the destructor no longer kills the pid and sampleHighWater no longer
 * looks it up.
 */
#include "tests/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace testing_support {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pty session: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// The pointers lead into the strings of `v`, which must outlive the array and stay unchanged.
// execve needs the closing null pointer.
std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The value after `key` in /proc/<pid>/status, or empty when the process has no such line
// (a zombie has no memory lines).
std::string statusLine(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  return {};
}

}  // namespace

ptySession::ptySession(const ptyOptions& o) {
  // Both arrays are built before the fork because they allocate, and in the child the allocator's
  // lock could be held by a thread that no longer exists there.
  auto argv = cstrings(o.argv);
  auto envp = cstrings(o.env);
  int errPipe[2] = {-1, -1};
  int slave = -1;
  if (o.noTerminal) {
    // The pipe carries the child's stderr, and its stdout unless stdoutFile is set. Its read end
    // later becomes master_, so pump works alike in both modes.
    if (::pipe2(errPipe, O_CLOEXEC) != 0) die("pipe2");
  } else {
    winsize ws{};
    ws.ws_col = o.cols;
    ws.ws_row = o.rows;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) die("openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(master_, &initial_);
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int s : o.blockedSignals) sigaddset(&blocked, s);

  // Tests may fork while other threads run: only async-signal-safe calls follow.
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    ::setsid();
    // Ignored signals stay ignored across execve, so without this reset the program would inherit
    // whatever the parent ignores.
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    for (int s : o.ignoredSignals) ::signal(s, SIG_IGN);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    for (int fd : o.leakedFds) {
      int null = ::open("/dev/null", O_RDONLY);
      // If open already returned the wanted number, closing it would undo the leak; otherwise dup2
      // puts a copy there that stays open across execve.
      if (null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
    if (o.noTerminal) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      int out = o.stdoutFile.empty()
                    ? errPipe[1]
                    : ::open(o.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(errPipe[1], 2);
    } else {
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (!o.stdinFile.empty()) {
        int in = ::open(o.stdinFile.c_str(), O_RDONLY);
        if (in < 0) ::_exit(126);
        ::dup2(in, 0);
      }
      if (!o.stdoutFile.empty()) {
        int out = ::open(o.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) ::_exit(126);
        ::dup2(out, 1);
      }
    }
    // Changing folder after the redirections means relative stdinFile and stdoutFile paths start
    // from the parent's folder, while a relative argv[0] starts from cwd. Exit status 126 stands
    // for a failed setup step, 127 for a failed execve.
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    // Limits come after the opens above, which a low RLIMIT_NOFILE could make fail. Soft and hard
    // limit are equal, so an unprivileged program cannot raise them again.
    for (const auto& [resource, value] : o.limits) {
      rlimit rl{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(resource, &rl) != 0) ::_exit(126);
    }
    // Done last, so that even descriptors 0 to 2 can be closed after the redirections filled them.
    for (int fd : o.closedFds) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent gives up its copy of the child's side; while it held one, reading master_ would not
  // show that the child's side was closed.
  if (o.noTerminal) {
    ::close(errPipe[1]);
    master_ = errPipe[0];
  } else {
    ::close(slave);
  }
}

ptySession::~ptySession() {
  // Once reaped, the pid may belong to another process, so it is left alone. Otherwise SIGKILL
  // comes first, so that the blocking waitpid returns.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (stopper_ >= 0) ::close(stopper_);
  if (master_ >= 0) ::close(master_);
}

// Makes at most one read, so callers that want more must loop; a timeout leaves out_ as it was.
void ptySession::pump(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  char buf[65536];
  ssize_t r = ::read(master_, buf, sizeof buf);
  if (r > 0)
    out_.append(buf, static_cast<size_t>(r));
  else if (!(r < 0 && errno == EINTR))
    ::usleep(1000);  // the slave side is closed (EIO) or the pipe at its end: nothing more
}

bool ptySession::waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                         size_t from) {
  // Searching the gathered text again each round finds a needle that arrived split over two reads;
  // `from` skips earlier matches.
  return waitUntil([&] { return out_.find(needle, from) != std::string::npos; }, timeout);
}

bool ptySession::waitUntil(const std::function<bool()>& done,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sampleHighWater();
    pump(10);
  }
  return true;
}

void ptySession::readFor(std::chrono::milliseconds span) {
  auto deadline = std::chrono::steady_clock::now() + span;
  do {
    pump(1);
  } while (std::chrono::steady_clock::now() < deadline);
}

// Blocks while the terminal has no room and reads no output meanwhile; typeWithin does read while
// it waits.
void ptySession::type(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("write to terminal");
    off += static_cast<size_t>(n);
  }
}

// After a false result, a first part of `bytes` may already have been typed.
bool ptySession::typeWithin(const std::string& bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t off = 0;
  while (off < bytes.size()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, 10) <= 0 || (p.revents & POLLOUT) == 0) {
      // The child may be stuck writing output and so not reading its input; draining the output
      // lets it go on.
      pump(0);
      continue;
    }
    // The master is blocking: a write that does not fit waits, so write what fits in
    // the smallest buffer a terminal has.
    size_t n = std::min<size_t>(bytes.size() - off, 4096);
    ssize_t w = ::write(master_, bytes.data() + off, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

void ptySession::signal(int sig) { ::kill(pid_, sig); }

void ptySession::resize(unsigned short cols, unsigned short rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  // When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
  // group.
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) die("TIOCSWINSZ");
}

void ptySession::stopOutput() {
  // The descriptor is opened once and kept for resumeOutput, which does nothing if output was
  // never stopped.
  if (stopper_ < 0) {
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) die("ptsname_r");
    // Opened without becoming anyone's controlling terminal; flow control is a property
    // of the terminal, so stopping it here stops the child's writes too.
    stopper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (stopper_ < 0) die("open slave");
  }
  if (::tcflow(stopper_, TCOOFF) != 0) die("tcflow TCOOFF");
}

void ptySession::resumeOutput() {
  if (stopper_ >= 0 && ::tcflow(stopper_, TCOON) != 0) die("tcflow TCOON");
}

std::optional<int> ptySession::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    sampleHighWater();
    int st;
    rusage ru{};
    pid_t r = ::wait4(pid_, &st, WNOHANG, &ru);
    if (r == pid_) {
      status_ = st;
      maxRss_ = ru.ru_maxrss;
      // Collect what is still buffered in the terminal.
      for (int i = 0; i < 20; ++i) {
        size_t before = out_.size();
        pump(5);
        // The first round that adds nothing ends the loop; the limit of 20 keeps a descendant that
        // goes on writing from delaying the return.
        if (out_.size() == before) break;
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(10);
  }
}

bool ptySession::catches(int sig) const {
  std::string mask = statusLine(pid_, "SigCgt:");
  if (mask.empty()) return false;
  unsigned long long bits = std::strtoull(mask.c_str(), nullptr, 16);
  // Signal n is bit n - 1 of the hexadecimal mask: for SIGINT (2), a mask of 2 shifted right by 1
  // gives 1, so it is caught.
  return (bits >> (sig - 1)) & 1;
}

long ptySession::sampleHighWater() {
  if (status_) return 0;
  std::string v = statusLine(pid_, "VmHWM:");
  // strtol skips the leading blanks and stops at the unit, so "  5120 kB" gives 5120.
  long kib = v.empty() ? 0 : std::strtol(v.c_str(), nullptr, 10);
  if (kib > highWater_) highWater_ = kib;
  return kib;
}

termios ptySession::attributes() const {
  termios t{};
  ::tcgetattr(master_, &t);
  return t;
}

bool sameAttributes(const termios& a, const termios& b) {
  // Compared field by field, since a memcmp of the whole struct would include padding bytes.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// -1 cannot be mistaken for an exit status, which lies between 0 and 255.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int termSignal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides,
                                         bool keepParent) {
  std::vector<std::string> env;
  // Whole names are compared: an override "HOME=/tmp" replaces the parent's HOME but leaves
  // HOMEPAGE alone.
  auto nameOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  if (keepParent)
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const auto& o : overrides)
        if (nameOf(o) == nameOf(kv)) replaced = true;
      if (!replaced) env.push_back(kv);
    }
  for (const auto& o : overrides) env.push_back(o);
  return env;
}

}  // namespace testing_support
