#include "orlavex/process.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "base/sys.h"

namespace orlavex {

namespace {

// Where a command finds the apt configuration that makes apt wait for a package lock: a
// descriptor it inherits, so that nothing is written to the server and a step left
// running after the tool has ended still reads it.
constexpr int kAptConfigFd = 3;
constexpr const char* kAptConfigPath = "/proc/self/fd/3";

// How long apt waits for a package lock that unattended-upgrades or another apt holds: a
// fresh cloud server runs its first upgrades in the minutes after boot.
constexpr const char* kLockWaitSeconds = "600";

// dpkg's own default force flags are dropped once DPKG_FORCE is set, so they are named
// with the two that keep a changed conffile and take the package's new default otherwise.
constexpr const char* kDpkgForce = "DPKG_FORCE=security-mac,downgrade,confdef,confold";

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

// One standard stream of the child: `from`, or the null device when it is -1.
int describeStream(fileActions& fa, int from, int to, int nullMode) {
  if (from >= 0) return ::posix_spawn_file_actions_adddup2(fa.get(), from, to);
  return ::posix_spawn_file_actions_addopen(fa.get(), to, "/dev/null", nullMode, 0);
}

// Streams: each from its descriptor or the null device; output goes to a file the tool
// opened (the log), never to a pipe it reads, so a step left running after the tool has
// ended can still write and finish. Beside them only the apt configuration, on its fixed
// number; nothing else stays open, whatever the rest of the program left without
// close-on-exec.
int describeStreams(fileActions& fa, int in, int out, int err, int aptConfig) {
  if (int rc = fa.initError()) return rc;
  if (int rc = describeStream(fa, in, 0, O_RDONLY)) return rc;
  if (int rc = describeStream(fa, out, 1, O_WRONLY)) return rc;
  if (int rc = describeStream(fa, err, 2, O_WRONLY)) return rc;
  if (aptConfig < 0) return ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), aptConfig, kAptConfigFd)) return rc;
  return ::posix_spawn_file_actions_addclosefrom_np(fa.get(), kAptConfigFd + 1);
}

bool hasVariable(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (nameOf(e) == name) return true;
  return false;
}

const char* variable(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (nameOf(e) == name && e.size() > name.size()) return e.c_str() + name.size() + 1;
  return nullptr;
}

// An include names its file between double quotes, with no way to escape one.
bool includable(const std::string& path) {
  return path.find_first_of("\"\n") == std::string::npos;
}

// The apt configuration every command inherits: a sealed in-memory file made once, at a
// number above the standard streams, or -1 where the system cannot make one (then apt
// keeps its own lock waits).
int aptConfigDescriptor() {
  static const int fd = [] {
    const char* theirs = std::getenv("APT_CONFIG");
    std::string mine = theirs == nullptr ? std::string() : theirs;
    if (!includable(mine)) return -1;
    base::Fd memory(::memfd_create("orlavex-apt.conf", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory.valid()) return -1;
    std::string text = aptConfigText(mine);
    if (!base::writeAll(memory.get(), text.data(), text.size()).ok()) return -1;
    if (::fcntl(memory.get(), F_ADD_SEALS,
                F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
      return -1;
    int high = ::fcntl(memory.get(), F_DUPFD_CLOEXEC, 10);
    return high;
  }();
  return fd;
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
  // A session of its own, with no controlling terminal: a program that would ask on
  // /dev/tty (gpg, debconf's dialog) fails at once instead of drawing over the screen and
  // taking the keys.
  return ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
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

std::string aptConfigText(const std::string& theirs) {
  std::string text =
      "// Made by orlavex for the commands of its plan: wait for a package lock held by\n"
      "// another apt or dpkg instead of failing. apt's own files are read after this one.\n";
  for (const char* scope : {"", "Binary::apt::", "Binary::apt-get::"}) {
    text += scope;
    text += "DPkg::Lock::Timeout \"";
    text += kLockWaitSeconds;
    text += "\";\n";
  }
  if (!theirs.empty()) text += "#include \"" + theirs + "\";\n";
  return text;
}

std::vector<std::string> unattendedEnvironment(std::vector<std::string> env,
                                               const std::string& aptConfig) {
  if (!hasVariable(env, "DEBIAN_FRONTEND")) env.emplace_back("DEBIAN_FRONTEND=noninteractive");
  if (!hasVariable(env, "DPKG_FORCE")) env.emplace_back(kDpkgForce);
  // ucf, which some packages manage their configuration with, asks on its own otherwise.
  if (!hasVariable(env, "UCF_FORCE_CONFFOLD") && !hasVariable(env, "UCF_FORCE_CONFFNEW"))
    env.emplace_back("UCF_FORCE_CONFFOLD=1");
  if (!aptConfig.empty()) {
    std::erase_if(env, [](const std::string& e) { return nameOf(e) == "APT_CONFIG"; });
    env.push_back("APT_CONFIG=" + aptConfig);
  }
  return env;
}

std::string unattendedSummary() {
  std::vector<std::string> own = childEnvironment(environ);
  std::string aptConfig = aptConfigDescriptor() >= 0 ? kAptConfigPath : "";
  std::vector<std::string> env = unattendedEnvironment(own, aptConfig);
  std::string line;
  for (size_t i = own.size(); i < env.size(); ++i) {
    if (!line.empty()) line += ' ';
    line += env[i];
  }
  if (line.empty()) line = "nothing";
  if (!aptConfig.empty()) {
    line += " (apt waits up to ";
    line += kLockWaitSeconds;
    line += " s for a package lock";
    if (const char* theirs = variable(own, "APT_CONFIG")) line += std::string(", then reads ") + theirs;
    line += ")";
  } else {
    line += " (apt keeps its own package lock waits)";
  }
  return line;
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

  int aptConfig = aptConfigDescriptor();
  std::vector<std::string> env =
      unattendedEnvironment(childEnvironment(environ), aptConfig >= 0 ? kAptConfigPath : "");
  // A text with a NUL byte cannot cross exec intact; refusing beats a silent cut.
  if (holdsNul(args) || holdsNul(env)) return startRefused(path, EINVAL);

  base::Fd liftedIn, liftedOut, liftedErr;
  int in = liftAboveStdio(io.stdinFd, liftedIn);
  int out = liftAboveStdio(io.stdoutFd, liftedOut);
  int err = liftAboveStdio(io.stderrFd, liftedErr);
  if ((io.stdinFd >= 0 && in < 0) || (io.stdoutFd >= 0 && out < 0) ||
      (io.stderrFd >= 0 && err < 0))
    return startRefused(path, errno);

  fileActions fa;
  if (int rc = describeStreams(fa, in, out, err, aptConfig)) return startRefused(path, rc);
  spawnAttr attr;
  if (int rc = describeSignals(attr)) return startRefused(path, rc);

  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argp.data(), envp.data()))
    return startRefused(path, rc);

  int status = 0;
  pid_t waited = base::retryEintr([&] { return ::waitpid(pid, &status, 0); });
  if (waited < 0) return base::Error::wrap("wait", base::Error::fromErrno(errno));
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
