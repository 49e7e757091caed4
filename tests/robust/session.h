#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace robust {

/// How to start the tool in a pseudo-terminal.
struct launch {
  std::string binary;
  std::vector<std::string> env;  // the whole environment
  std::string cwd;
  unsigned short cols = 80, rows = 24;
  /// Signals the tool starts with ignored, as a careless parent might leave them.
  std::vector<int> ignoredSignals;
  /// Signals the tool starts with blocked.
  std::vector<int> blockedSignals;
  /// Descriptors the tool inherits open (on "/dev/null"), without close-on-exec.
  std::vector<int> leakedFds;
};

/// The tool on the slave side of a new pseudo-terminal, as its session leader; the test
/// holds the master, can stop the terminal's output and watches the tool's memory.
class session {
 public:
  /// Starts the tool; aborts the test program on a setup failure.
  explicit session(const launch& l);
  /// Kills the tool if it is still running.
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  /// The tool's process id (also its process group and session).
  pid_t pid() const { return pid_; }
  /// Everything the tool wrote to the terminal so far.
  const std::string& output() const { return out_; }

  /// Reads until `needle` appears after `from`, or the timeout; false on timeout.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0);
  /// Reads the terminal until `done` holds, or the timeout; false on timeout.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  /// Reads whatever the tool writes for `span`, then returns.
  void readFor(std::chrono::milliseconds span);
  /// Writes `bytes` to the terminal as if typed.
  void type(const std::string& bytes);
  /// Sends `sig` to the tool.
  void signal(int sig);
  /// Sets the terminal's size; the kernel tells the tool with SIGWINCH.
  void resize(unsigned short cols, unsigned short rows);
  /// Stops the terminal's output, as a terminal's flow control does: the tool's next
  /// write to it blocks until output is resumed.
  void stopOutput();
  /// Resumes the terminal's output.
  void resumeOutput();

  /// Waits for the tool to end, reading its output and sampling its memory meanwhile;
  /// the raw wait status, or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  /// Whether the tool, still running, has a handler installed for `sig`.
  bool catches(int sig) const;
  /// Reads the tool's peak resident memory (VmHWM, KiB) now; 0 once it has ended.
  long sampleHighWater();
  /// The largest VmHWM read while the tool ran, in KiB.
  long highWaterKiB() const { return highWater_; }
  /// The ru_maxrss that wait4 reported for the tool, in KiB (it covers the children the
  /// tool waited for too).
  long maxRssKiB() const { return maxRss_; }

  /// The terminal's attributes now, and before the tool started.
  termios attributes() const;
  const termios& initialAttributes() const { return initial_; }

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

}  // namespace robust
