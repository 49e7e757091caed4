#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "term/command.h"
#include "term/handover.h"

namespace term {

/// The command runner: a thread that starts every command handed to it on a thread of its
/// own, which hands the command's message to the cycle. Commands never wait for each other,
/// and nothing waits for them or stops them.
class commandRunner : producer {
 public:
  /// A runner that hands messages over through `hand`; no thread runs yet.
  explicit commandRunner(std::shared_ptr<handover> hand) : producer(std::move(hand)) {}
  /// Stops the runner's thread; running commands go on.
  ~commandRunner() { stop(); }

  /// Queues `cmd`; it starts as soon as the runner's thread runs.
  void submit(Cmd cmd);
  /// Starts the runner's thread; the error when it cannot be started.
  base::Result<> start();
  /// Stops the runner's thread and waits for it; commands still queued never start.
  void stop();

 private:
  void runQueue();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Cmd> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace term
