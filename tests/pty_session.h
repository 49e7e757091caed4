#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

/// How to start the child and set up its standard descriptors and signals.
struct ptyOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the child's whole environment
  std::string cwd;               // empty: inherit
  unsigned short cols = 80, rows = 24;
  /// Standard input from this file instead of the terminal (e.g. "/dev/null").
  std::string stdinFile;
  /// Standard output to this file instead of the terminal.
  std::string stdoutFile;
  /// Run in a new session without any controlling terminal; standard input, output and
  /// error are then /dev/null, `stdoutFile` and a pipe read as `output()`.
  bool noTerminal = false;
  /// Signals the child starts with ignored, as a careless parent might leave them; every
  /// other signal starts with its default action.
  std::vector<int> ignoredSignals;
  /// Signals the child starts with blocked; no other signal is.
  std::vector<int> blockedSignals;
  /// Descriptors the child inherits open (on "/dev/null"), without close-on-exec.
  std::vector<int> leakedFds;
  /// Standard descriptors (0, 1, 2) the child starts with closed.
  std::vector<int> closedFds;
  /// Resource limits (RLIMIT_..., soft and hard value) the child starts with.
  std::vector<std::pair<int, unsigned long long>> limits;
};

/// A child process on the slave side of a new pseudo-terminal, as its session leader; the
/// test holds the master, can stop the terminal's output and watches the child's memory.
class ptySession {
 public:
  /// Starts the child; aborts the test program on a setup failure.
  explicit ptySession(const ptyOptions& o);
  /// Kills the child if it is still running.
  ~ptySession();
  ptySession(const ptySession&) = delete;
  ptySession& operator=(const ptySession&) = delete;

  /// Reads until `needle` appears in everything read so far after `from`, or the timeout;
  /// false on timeout.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout,
               size_t from = 0);
  /// Reads the terminal until `done` holds, or the timeout; false on timeout.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  /// Reads whatever the child writes for `span`, then returns.
  void readFor(std::chrono::milliseconds span);
  /// Writes `bytes` to the terminal as if typed.
  void type(const std::string& bytes);
  /// As `type`, reading the child's output meanwhile, but gives up after `timeout` (a
  /// child that stopped reading, or has died); false when not all was written.
  bool typeWithin(const std::string& bytes, std::chrono::milliseconds timeout);
  /// Sends `sig` to the child.
  void signal(int sig);
  /// Changes the terminal size (the kernel sends SIGWINCH to the child).
  void resize(unsigned short cols, unsigned short rows);
  /// Stops the terminal's output, as a terminal's flow control does: the child's next
  /// write to it blocks until output is resumed.
  void stopOutput();
  /// Resumes the terminal's output.
  void resumeOutput();

  /// Waits for the child to end, reading its output and sampling its memory meanwhile;
  /// the raw wait status, or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  /// Whether the child, still running, has a handler installed for `sig`.
  bool catches(int sig) const;
  /// Reads the child's peak resident memory (VmHWM, KiB) now; 0 once it has ended.
  long sampleHighWater();
  /// The largest VmHWM read while the child ran, in KiB.
  long highWaterKiB() const { return highWater_; }
  /// The ru_maxrss that wait4 reported for the child, in KiB (it covers the children the
  /// child waited for too).
  long maxRssKiB() const { return maxRss_; }

  /// The terminal's attributes as the child left them.
  termios attributes() const;
  /// The terminal's attributes before the child started.
  const termios& initialAttributes() const { return initial_; }
  /// Everything the child wrote to the terminal (or to the pipe without a terminal).
  const std::string& output() const { return out_; }
  /// The child's process id (also its process group and session).
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeoutMs);
  int master_ = -1;
  int stopper_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_;
  termios initial_{};
  long highWater_ = 0;
  long maxRss_ = 0;
};

/// True when the two attribute sets agree in every flag and control character.
bool sameAttributes(const termios& a, const termios& b);

/// Exit status when `status` is a normal exit, otherwise -1.
int exitCode(int status);
/// Signal number when `status` is a death by signal, otherwise 0.
int termSignal(int status);
/// The whole environment of this process, with `overrides` ("NAME=value") replacing or adding.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides,
                                         bool keepParent = true);

}  // namespace testing_support
