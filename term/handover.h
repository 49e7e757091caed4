#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/sleep.h"
#include "base/sys.h"
#include "term/command.h"

namespace term {

/// What a producer hands to the message cycle: a message, or an error that ends the loop.
struct delivery {
  Msg msg;
  std::optional<base::Error> err;
};

/// A fault caught on a command's thread, described for the forced stop.
struct caughtFault {
  std::string description;
  std::string trace;
};

/// The unbuffered meeting point of producers and the message cycle. A producer waits until
/// the cycle has taken its delivery; once the loop begins to end, every offer is dropped.
class handover {
 public:
  /// Makes what wakes the cycle and how it sleeps (see base::sleeper; `how` is the mode
  /// wanted); call once, before any give or take.
  base::Result<> prepare(base::sleeper::mode how = base::sleeper::mode::oneCall);

  /// How the cycle sleeps; valid after prepare.
  base::sleeper::mode sleepMode() const { return sleeper_->inUse(); }

  /// Offers `d` and waits until the cycle takes it. Returns false when it was dropped
  /// because the loop is ending.
  bool give(delivery d);

  /// What a take found.
  enum class taken { delivery, forcedStop, timeout };

  /// Waits for the next delivery, at most until `until` when given; `out` receives it.
  /// `carry`, when given, is written first, by the sleep itself where it can (see
  /// base::sleeper), and says what became of it.
  taken take(delivery& out,
             std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
             base::sleepWrite* carry = nullptr);

  /// Cuts the cycle's sleep short, or the next one if it is awake: for a thread that waits
  /// for something the sleep holds (a frame it writes).
  void nudge();

  /// Begins the end: wakes and drops every waiting offer, and drops all later ones.
  void close();

  /// Ends the loop with `err` without waiting for the cycle, for a producer that must not
  /// block (the painter, the command runner); the first error is kept, and one raised
  /// after the loop began to end is dropped.
  void raise(base::Error err);

  /// Requests a forced stop after a fault in a command; the first fault is kept.
  void forceStop(caughtFault fault);

  /// The fault that requested the forced stop, if any.
  std::optional<caughtFault> fault() const;

 private:
  struct offer {
    delivery d;
    bool taken = false;
  };
  void wakeCycleLocked();

  bool sleep(std::optional<std::chrono::nanoseconds> timeout, base::sleepWrite* carry);

  mutable std::mutex mu_;
  // Producers wait here for their offer to be taken or dropped.
  std::condition_variable cv_;
  // The cycle sleeps polling this eventfd rather than on cv_: a condition variable takes
  // its mutex back in a way that makes the next unlock a system call, one more per spinner
  // frame. Written, under mu_, when the cycle sleeps and something new has come.
  base::Fd bell_;
  std::unique_ptr<base::sleeper> sleeper_;  // used by the cycle alone
  bool cycleAsleep_ = false;
  std::deque<offer*> offers_;
  bool closed_ = false;
  std::optional<base::Error> raised_;
  std::optional<caughtFault> fault_;
};

/// What every owner of producer threads shares: the handover its threads give to. Not
/// copyable: the threads it starts know it by address.
class producer {
 public:
  producer(const producer&) = delete;
  producer& operator=(const producer&) = delete;

 protected:
  explicit producer(std::shared_ptr<handover> hand) : hand_(std::move(hand)) {}
  ~producer() = default;

  std::shared_ptr<handover> hand_;
};

}  // namespace term
