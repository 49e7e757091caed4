#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sys.h"
#include "term/command.h"

namespace term {

/// What a command's thread posts to the loop: the command's message, or the fault that
/// escaped it (an error of kind `fault`) with the trace of its thread.
struct posted {
  Msg msg;
  std::optional<base::Error> fault;
  std::string trace;
};

/// Runs commands, each at once on a thread of its own, and carries their messages back to
/// the loop through one queue whose eventfd becomes readable when something was posted.
/// Nothing waits for a command or stops it: its thread shares the queue, and what it
/// posts once the loop has ended is dropped.
class commandThreads {
 public:
  /// Creates the eventfd; the error is the system's.
  base::Result<> prepare();
  /// The descriptor that is readable while posts wait.
  int fd() const;
  /// Starts `cmd` on a thread of its own; the error when no thread can be started.
  base::Result<> start(Cmd cmd);
  /// Everything posted so far, in the order it came.
  std::vector<posted> takeAll();
  /// Drops whatever is posted from now on.
  void close();

 private:
  struct queue {
    std::mutex mu;
    std::deque<posted> items;
    bool closed = false;
    base::Fd bell;
    void post(posted p);
  };
  std::shared_ptr<queue> q_ = std::make_shared<queue>();
};

}  // namespace term
