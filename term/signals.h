#pragma once

#include <initializer_list>
#include <vector>

#include "base/sys.h"

namespace term {

/// Turns signals into bytes on a pipe: the handler only writes a byte (the loop does the
/// work), optionally resetting its signal to the default so that a second arrival has the
/// default effect even before anyone has read the first.
class signalPipe {
 public:
  signalPipe() = default;
  signalPipe(const signalPipe&) = delete;
  signalPipe& operator=(const signalPipe&) = delete;
  ~signalPipe();

  /// Creates the pipe and routes `signals` to it, each arrival writing the signal's number
  /// as one byte; a signal that is ignored when this is called stays ignored and is not
  /// routed.
  base::Result<> install(std::initializer_list<int> signals, bool resetOnArrival);
  /// Puts the default disposition back for every routed signal.
  void restoreDefaults();
  /// Routes every signal `install` routed to the pipe again, without the reset on
  /// arrival, so that none has its effect until `restoreDefaults`; whatever arrives
  /// meanwhile waits in the pipe unread.
  base::Result<> hold();
  /// Gives routed signal `sig` its default action and raises it, for a signal whose
  /// default stops the process; once the process goes on, `sig` is routed again.
  void raiseDefault(int sig);
  /// The read end, readable once a signal arrived.
  int fd() const { return pipe_.read.get(); }
  /// Reads and discards every byte waiting, merging the signals that arrived meanwhile.
  void drain();
  /// Reads one waiting byte: the number of a signal that arrived, or 0 when none waits.
  int take();

 private:
  base::Result<> route(int sig, bool resetOnArrival);

  base::Pipe pipe_;
  std::vector<int> signals_;    // routed now
  std::vector<int> installed_;  // routed by install
  bool resetOnArrival_ = false;
};

}  // namespace term
