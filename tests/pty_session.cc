#include "tests/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testing_support {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "pty session: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ptySession::ptySession(const ptyOptions& o) {
  auto argv = cstrings(o.argv);
  auto envp = cstrings(o.env);
  int errPipe[2] = {-1, -1};
  int slave = -1;
  if (o.noTerminal) {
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
  // Tests may fork while other threads run: only async-signal-safe calls follow.
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.noTerminal) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      int out = o.stdoutFile.empty() ? errPipe[1]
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
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (o.noTerminal) {
    ::close(errPipe[1]);
    master_ = errPipe[0];
  } else {
    ::close(slave);
  }
}

ptySession::~ptySession() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void ptySession::pump(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  int n = ::poll(&p, 1, timeoutMs);
  if (n <= 0) return;
  char buf[4096];
  ssize_t r = ::read(master_, buf, sizeof buf);
  if (r > 0) out_.append(buf, static_cast<size_t>(r));
  else if (r <= 0 && !(r < 0 && errno == EINTR)) {
    // The slave side is closed (EIO) or the pipe is at its end: nothing more will come.
    ::usleep(1000);
  }
}

bool ptySession::waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                         size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(needle, from) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(static_cast<int>(std::min<long>(left.count(), 50)));
  }
  return true;
}

void ptySession::type(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("write to terminal");
    off += static_cast<size_t>(n);
  }
}

void ptySession::signal(int sig) { ::kill(pid_, sig); }

void ptySession::resize(unsigned short cols, unsigned short rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

std::optional<int> ptySession::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      // Collect what is still buffered in the terminal.
      for (int i = 0; i < 20; ++i) {
        size_t before = out_.size();
        pump(5);
        if (out_.size() == before) break;
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(10);
  }
}

termios ptySession::attributes() const {
  termios t{};
  ::tcgetattr(master_, &t);
  return t;
}

bool sameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int termSignal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides,
                                         bool keepParent) {
  std::vector<std::string> env;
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
