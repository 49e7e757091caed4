#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

/// How the child's standard descriptors are set up.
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
};

/// A child process on the slave side of a new pseudo-terminal; the test holds the master.
class ptySession {
 public:
  /// Starts the child; aborts the test program on a setup failure.
  explicit ptySession(const ptyOptions& o);
  ~ptySession();
  ptySession(const ptySession&) = delete;
  ptySession& operator=(const ptySession&) = delete;

  /// Reads until `needle` appears in everything read so far after `from`, or the timeout.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout,
               size_t from = 0);
  /// Writes `bytes` to the terminal as if typed.
  void type(const std::string& bytes);
  /// Sends `sig` to the child.
  void signal(int sig);
  /// Changes the terminal size (the kernel sends SIGWINCH to the child).
  void resize(unsigned short cols, unsigned short rows);
  /// Waits for the child to end, reading its output meanwhile; the raw wait status, or
  /// nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  /// The terminal's attributes as the child left them.
  termios attributes() const;
  /// The terminal's attributes before the child started.
  const termios& initialAttributes() const { return initial_; }
  /// Everything the child wrote to the terminal (or to the pipe without a terminal).
  const std::string& output() const { return out_; }
  /// The child's process id.
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeoutMs);
  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_;
  termios initial_{};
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
