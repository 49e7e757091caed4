#include "orlavex/process.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "term/sys.h"

namespace orlavex {

namespace {

// Output is only drained, never kept, so one small buffer serves any amount.
constexpr size_t kDrainChunk = 64 * 1024;

cause notFound(const std::string& name) {
  return {causeKind::notFound, 0, false,
          "exec: \"" + name + "\": executable file not found in $PATH"};
}

cause relativeDirectory(const std::string& name) {
  return {causeKind::relativeDirectory, 0, false,
          "exec: \"" + name + "\": cannot run executable found relative to current directory"};
}

cause startRefused(const std::string& path, int err) {
  return {causeKind::startRefused, err, false, "fork/exec " + path + ": " + term::errnoText(err)};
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
int liftAboveStdio(int fd, term::Fd& holder) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return -1;
  holder.reset(moved);
  return moved;
}

void drain(int fd) {
  std::vector<char> buf(kDrainChunk);
  for (;;) {
    ssize_t n = term::retryEintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n <= 0) return;
  }
}

class fileActions {
 public:
  fileActions() { rc_ = ::posix_spawn_file_actions_init(&fa_); }
  ~fileActions() {
    if (rc_ == 0) ::posix_spawn_file_actions_destroy(&fa_);
  }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;
  int initError() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int rc_;
};

class spawnAttr {
 public:
  spawnAttr() { rc_ = ::posix_spawnattr_init(&attr_); }
  ~spawnAttr() {
    if (rc_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  spawnAttr(const spawnAttr&) = delete;
  spawnAttr& operator=(const spawnAttr&) = delete;
  int initError() const { return rc_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

// Streams: stdout from `out` (or the pipe), stderr to the pipe, stdin from `in` or
// "/dev/null"; nothing else stays open, whatever the rest of the program left without
// close-on-exec.
int describeStreams(fileActions& fa, int out, int pipeWrite, int in) {
  if (int rc = fa.initError()) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), out, 1)) return rc;
  if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), pipeWrite, 2)) return rc;
  if (in >= 0) {
    if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), in, 0)) return rc;
  } else if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0)) {
    return rc;
  }
  return ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
}

// The tool may block or ignore signals for its own reasons; a command must start as if
// from a fresh shell: nothing blocked, every signal at its default.
int describeSignals(spawnAttr& attr) {
  if (int rc = attr.initError()) return rc;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  // Every bit, not sigfillset: the C library leaves its two internal signals (32 and 33)
  // out of a filled set, and its spawn sets every signal outside the default set that is
  // not at its default to ignored in the child, where ignored survives exec. A command
  // would start with those two ignored; with all bits set, all of them start at default.
  std::memset(&all, 0xff, sizeof all);
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all)) return rc;
  return ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

lookup lookPath(const std::string& name, const char* searchPath) {
  if (name.find('/') != std::string::npos) return {name, std::nullopt};
  std::string_view rest = searchPath == nullptr ? "" : searchPath;
  if (rest.empty()) return {"", notFound(name)};
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) {
      if (candidate.front() != '/') return {"", relativeDirectory(name)};
      return {candidate, std::nullopt};
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {"", notFound(name)};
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

std::optional<cause> waitStatusCause(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return cause{causeKind::exitStatus, code, false, "exit status " + std::to_string(code)};
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    bool core = WCOREDUMP(status);
    std::string text = "signal: " + term::signalText(sig);
    if (core) text += " (core dumped)";
    return cause{causeKind::signaled, sig, core, std::move(text)};
  }
  // waitpid without WUNTRACED or WCONTINUED reports only ended children.
  return cause{causeKind::io, status, false, "wait: unexpected status " + std::to_string(status)};
}

std::optional<cause> runProcess(const argv& args, processIo io) {
  if (args.empty() || args.front().empty())
    return cause{causeKind::noCommand, 0, false, "exec: no command"};
  lookup found = lookPath(args.front(), std::getenv("PATH"));
  if (found.err) return found.err;
  const std::string& path = found.path;

  std::vector<std::string> env = childEnvironment(environ);
  // A text with a NUL byte cannot cross exec intact; refusing beats a silent cut.
  if (holdsNul(args) || holdsNul(env)) return startRefused(path, EINVAL);

  term::Pipe pipe;
  if (int err = term::makePipe(pipe)) return startRefused(path, err);
  term::Fd liftedRead, liftedWrite, liftedIn, liftedOut;
  int readEnd = liftAboveStdio(pipe.read.get(), liftedRead);
  int writeEnd = liftAboveStdio(pipe.write.get(), liftedWrite);
  int in = liftAboveStdio(io.stdinFd, liftedIn);
  int out = io.stdoutFd < 0 ? writeEnd : liftAboveStdio(io.stdoutFd, liftedOut);
  if (readEnd < 0 || writeEnd < 0 || out < 0 || (io.stdinFd >= 0 && in < 0))
    return startRefused(path, errno);

  fileActions fa;
  if (int rc = describeStreams(fa, out, writeEnd, in)) return startRefused(path, rc);
  spawnAttr attr;
  if (int rc = describeSignals(attr)) return startRefused(path, rc);

  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argp.data(), envp.data()))
    return startRefused(path, rc);

  // Only the child and what it starts may hold the write end, so end-of-file means all
  // of them have let go.
  pipe.write.reset();
  liftedWrite.reset();
  liftedIn.reset();
  liftedOut.reset();

  std::thread reader;
  try {
    reader = std::thread([readEnd] {
      term::nameThread("output");
      drain(readEnd);
    });
  } catch (const std::system_error&) {
    drain(readEnd);
  }
  int status = 0;
  pid_t waited = term::retryEintr([&] { return ::waitpid(pid, &status, 0); });
  int waitErr = errno;
  if (reader.joinable()) reader.join();
  if (waited < 0) return cause{causeKind::io, waitErr, false, "wait: " + term::errnoText(waitErr)};
  return waitStatusCause(status);
}

}  // namespace orlavex
