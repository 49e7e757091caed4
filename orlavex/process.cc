#include "orlavex/process.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "base/sys.h"

namespace orlavex {

namespace {

// While a script is fed to a shell that stops reading it (it left a child holding its
// input, say), the feeder looks this often whether the shell has ended.
constexpr int kFeedPollMs = 100;

base::Error notFound(const std::string& name) {
  return {base::errorKind::notFound, 0,
          "exec: \"" + name + "\": executable file not found in $PATH"};
}

base::Error relativeDirectory(const std::string& name) {
  return {base::errorKind::relativeDirectory, 0,
          "exec: \"" + name + "\": cannot run executable found relative to current directory"};
}

base::Error startRefused(const std::string& path, int err) {
  return {base::errorKind::startRefused, err, "fork/exec " + path + ": " + base::errnoText(err)};
}

bool isExecutableFile(const std::string& candidate) {
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string_view nameOf(std::string_view entry) {
  // An entry without "=" is malformed; its whole text serves as its name so that
  // repeats of it still collapse into one.
  return entry.substr(0, entry.find('='));
}

// The child's descriptors are dup2'ed onto 0, 1 and 2 one after another; a source that
// itself sat on 0, 1 or 2 could be overwritten before its turn, so such a source is
// first moved above them.
int liftAboveStdio(int fd, base::Fd& holder) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return -1;
  holder.reset(moved);
  return moved;
}

// A spawn object (file actions or attributes) with its init and destroy calls: destroyed
// only when its init succeeded, and never copied.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class spawnObject {
 public:
  spawnObject() : rc_(Init(&obj_)) {}
  ~spawnObject() {
    if (rc_ == 0) Destroy(&obj_);
  }
  spawnObject(const spawnObject&) = delete;
  spawnObject& operator=(const spawnObject&) = delete;
  int initError() const { return rc_; }
  T* get() { return &obj_; }

 private:
  T obj_;
  int rc_;
};

using fileActions = spawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;
using spawnAttr = spawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// Streams: stdin from `in` or "/dev/null", stdout into `out` or "/dev/null", stderr into
// "/dev/null". A step left running after the tool has ended must be able to finish, so
// nothing a command writes may depend on the tool still being there to read it. Nothing
// else stays open, whatever the rest of the program left without close-on-exec.
int describeStreams(fileActions& fa, int in, int out) {
  if (int rc = fa.initError()) return rc;
  if (in >= 0) {
    if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), in, 0)) return rc;
  } else if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0)) {
    return rc;
  }
  if (out >= 0) {
    if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), out, 1)) return rc;
  } else if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0)) {
    return rc;
  }
  if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0)) return rc;
  return ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
}

// The signals a command starts with at their default: every one but those the tool was
// started with ignored (an administrator's nohup or trap '', or a parent's choice), which
// stay ignored. Read once, before the tool changes any disposition of its own.
//
// Every bit, not sigfillset: the C library leaves its two internal signals (32 and 33) out
// of a filled set, and its spawn sets every signal outside the default set that is not at
// its default to ignored in the child, where ignored survives exec. A command would start
// with those two ignored; with all bits set, all of them start at default.
const sigset_t& commandDefaults() {
  static const sigset_t set = [] {
    sigset_t s;
    std::memset(&s, 0xff, sizeof s);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa {};
      if (sig == SIGCHLD || ::sigaction(sig, nullptr, &sa) != 0) continue;
      if ((sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN) sigdelset(&s, sig);
    }
    return s;
  }();
  return set;
}

// A command starts the way a shell starts one: nothing blocked, what the tool was started
// with ignored still ignored, every other signal at its default. The tool's own handlers
// and its own ignoring of SIGPIPE stay with the tool; SIGCHLD is always at its default,
// so that a command can wait for its children (apt for dpkg).
int describeSignals(spawnAttr& attr) {
  if (int rc = attr.initError()) return rc;
  sigset_t none;
  sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &commandDefaults())) return rc;
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Feeds `text` to the pipe `fd` (non-blocking) until it is all written, the reader is
// gone, or the child `pid` has ended. Returns true when it reaped the child, with its
// status in `status`.
bool feed(int fd, std::string_view text, pid_t pid, int& status) {
  // A shell that ends before it has read the whole script closes the pipe: the write fails
  // with EPIPE and raises SIGPIPE on this thread, which must not end the tool. Blocked
  // here, the signal stays pending on this thread and is taken before unblocking.
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  bool reaped = false;
  while (!text.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, kFeedPollMs);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      ssize_t w = ::write(fd, text.data(), text.size());
      if (w > 0) {
        text.remove_prefix(static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      }
      continue;
    }
    if (n == 0 && base::retryEintr([&] { return ::waitpid(pid, &status, WNOHANG); }) == pid) {
      reaped = true;
      break;
    }
  }
  timespec zero{};
  while (::sigtimedwait(&pipeOnly, nullptr, &zero) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return reaped;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (const auto& t : texts) p.push_back(const_cast<char*>(t.c_str()));
  p.push_back(nullptr);
  return p;
}

bool holdsNul(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (t.find('\0') != std::string::npos) return true;
  return false;
}

}  // namespace

base::Result<std::string> lookPath(const std::string& name, const char* searchPath) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view rest = searchPath == nullptr ? "" : searchPath;
  if (rest.empty()) return notFound(name);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) {
      if (candidate.front() != '/') return relativeDirectory(name);
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return notFound(name);
}

std::vector<std::string> childEnvironment(const char* const* env) {
  std::vector<std::string> out;
  if (env == nullptr) return out;
  std::unordered_map<std::string_view, size_t> last;
  size_t count = 0;
  for (; env[count] != nullptr; ++count) last[nameOf(env[count])] = count;
  for (size_t i = 0; i < count; ++i)
    if (last[nameOf(env[i])] == i) out.emplace_back(env[i]);
  return out;
}

base::Result<> checkWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return base::Error(base::errorKind::exitStatus, code, "exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    bool core = WCOREDUMP(status);
    std::string text = "signal: " + base::signalText(sig);
    if (core) text += " (core dumped)";
    return base::Error(base::errorKind::signaled, sig, std::move(text), core);
  }
  // waitpid without WUNTRACED or WCONTINUED reports only ended children.
  return base::Error(base::errorKind::io, status,
                     "wait: unexpected status " + std::to_string(status));
}

base::Result<> runProcess(const argv& args, processIo io) {
  if (args.empty() || args.front().empty())
    return base::Error(base::errorKind::noCommand, 0, "exec: no command");
  base::Result<std::string> found = lookPath(args.front(), std::getenv("PATH"));
  if (!found.ok()) return found.error();
  const std::string& path = *found;

  std::vector<std::string> env = childEnvironment(environ);
  // A text with a NUL byte cannot cross exec intact; refusing beats a silent cut.
  if (holdsNul(args) || holdsNul(env)) return startRefused(path, EINVAL);

  base::Pipe input;
  if (io.stdinText) {
    auto made = base::makePipe();
    if (!made.ok()) return startRefused(path, made.error().code());
    input = std::move(*made);
    // Only the tool's end waits without blocking, so that the feeder notices a shell that
    // has stopped reading; a shell that cannot be fed is never started, since it would
    // take an empty script for the whole one.
    int fl = ::fcntl(input.write.get(), F_GETFL);
    if (fl < 0 || ::fcntl(input.write.get(), F_SETFL, fl | O_NONBLOCK) != 0)
      return startRefused(path, errno);
  }
  base::Fd liftedIn, liftedOut;
  int in = liftAboveStdio(input.read.get(), liftedIn);
  int out = liftAboveStdio(io.stdoutFd, liftedOut);
  if ((io.stdinText && in < 0) || (io.stdoutFd >= 0 && out < 0)) return startRefused(path, errno);

  fileActions fa;
  if (int rc = describeStreams(fa, in, out)) return startRefused(path, rc);
  spawnAttr attr;
  if (int rc = describeSignals(attr)) return startRefused(path, rc);

  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argp.data(), envp.data()))
    return startRefused(path, rc);
  // Only the child may hold the read end, so that its end is the pipe's end.
  input.read.reset();
  liftedIn.reset();
  liftedOut.reset();

  int status = 0;
  bool reaped = false;
  if (io.stdinText) {
    reaped = feed(input.write.get(), *io.stdinText, pid, status);
    // Closing the write end is the end of the script for the shell.
    input.write.reset();
  }
  if (!reaped) {
    pid_t waited = base::retryEintr([&] { return ::waitpid(pid, &status, 0); });
    if (waited < 0) return base::Error::wrap("wait", base::Error::fromErrno(errno));
  }
  return checkWaitStatus(status);
}

void takeStartSignals() {
  (void)commandDefaults();
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &sa, nullptr);
  // A write to a terminal or pipe that has gone away fails with EPIPE instead of ending
  // the tool in the middle of a step.
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace orlavex
