#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sys.h"

namespace term {

/// The loop's side of an output: bytes queued in order and written without ever waiting
/// for the output, so that a terminal that stops reading holds up the screen and nothing
/// else. What the output does not take at once stays queued until it can take more.
class output {
 public:
  /// An output to `fd` (not owned).
  explicit output(int fd);
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  /// Queues `bytes` behind what is queued; nothing once the output has failed.
  void add(std::string_view bytes);
  /// Whether bytes wait to be written.
  bool pending() const { return done_ < queued_.size(); }
  /// The descriptor to wait on for room (POLLOUT), or -1 when nothing waits.
  int waitFd() const;
  /// Writes as much of the queue as the output takes now. The error of an output that can
  /// no longer be written (a closed pipe, a hung-up terminal), once; after it, the queue is
  /// dropped and every later byte too.
  base::Result<> writeNow();
  /// Writes the queue, waiting for the output until `deadline` at the most; false when
  /// bytes were still left then (they are dropped) or the output failed.
  bool finishBy(std::chrono::steady_clock::time_point deadline);

 private:
  const int fd_;
  // The output once more, as a description of its own that never blocks: setting
  // O_NONBLOCK on the output itself would change it for everyone who shares it (the
  // shell). Invalid for an output that cannot be opened so (a socket, say): then it is
  // written as it is, and a write may wait.
  const base::Fd nowFd_;
  std::string queued_;
  size_t done_ = 0;  // bytes of `queued_` written
  bool failed_ = false;
};

}  // namespace term
