#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sys.h"
#include "term/command.h"
#include "term/handover.h"
#include "term/signals.h"

namespace term {

/// What a wait for a descriptor found.
enum class wake { readable, stop, idle };

/// Waits until `fd` is readable, `stopFd` is (or poll fails other than with EINTR: stop),
/// or `timeout` has passed without either (idle); a negative timeout never passes.
wake waitReadable(int fd, int stopFd,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

/// Writes one byte to the write end of `p`, waking whoever waits on its read end.
void sendWake(const base::Pipe& p);

/// The size of terminal `fd` as it reports it, or the error of the query. A 0 (a serial
/// console before stty sets one) is passed on as it is: only that side is unknown.
base::Result<resizeMsg> querySize(int fd);

/// The threads that listen for signals and size changes, over one stop pipe. Each hands
/// what it learns over to the cycle; `stop` wakes them all and waits for them in reverse
/// order of their start, as the destructor does.
class listeners : producer {
 public:
  /// Listeners that hand over through `hand`; none runs yet.
  explicit listeners(std::shared_ptr<handover> hand) : producer(std::move(hand)) {}
  ~listeners() { stop(); }

  /// Creates the stop pipe.
  base::Result<> prepare();
  /// Hands the first SIGINT or SIGTERM of `quit` over as a quit message, after which a
  /// second one has its default effect.
  base::Result<> startSignals(signalPipe& quit);
  /// Calls `onSignal` with every signal of `jobs` (stop and continue), on its thread.
  base::Result<> startJobs(signalPipe& jobs, std::function<void(int)> onSignal);
  /// Hands the size of terminal `fd` over at once and again after each signal of
  /// `resize`, merging those that arrive meanwhile; a failed query ends the loop.
  base::Result<> startSizes(signalPipe& resize, int fd);
  /// Wakes every listener and waits for them to end.
  void stop();

 private:
  base::Result<> start(const char* name, std::function<void()> body);

  base::Pipe stop_;
  std::vector<std::thread> threads_;
};

struct readerState;

/// The input reader: a thread that reads key presses from the input, decodes them and
/// hands them to the cycle, until the end of input, a read error, or `stop`.
class inputReader {
 public:
  /// A reader that hands over through `hand`; no thread runs yet.
  explicit inputReader(std::shared_ptr<handover> hand);
  /// Stops a reader still running, without waiting for it.
  ~inputReader();
  inputReader(const inputReader&) = delete;
  inputReader& operator=(const inputReader&) = delete;

  /// Creates the pipe that can wake the reader at the end.
  base::Result<> prepare();
  /// Starts reading `fd` on a thread of its own; the error when it cannot be started.
  base::Result<> start(int fd);
  /// Whether a reader thread was started and not yet stopped.
  bool running() const { return thread_.joinable(); }
  /// Wakes the reader and, when `grace` is given, waits at most that long for it. True
  /// when it has finished; otherwise it is left running on its own, and its input must
  /// stay open.
  bool stop(std::optional<std::chrono::milliseconds> grace);

 private:
  std::shared_ptr<readerState> st_;
  std::thread thread_;
};

}  // namespace term
