#pragma once

#include <initializer_list>
#include <vector>

#include "base/sys.h"

namespace term {

/// Turns the signals the loop handles into bytes on one pipe: the handler only writes the
/// signal's number as one byte, and the loop reads it when it is ready.
class signalPipe {
 public:
  signalPipe() = default;
  signalPipe(const signalPipe&) = delete;
  signalPipe& operator=(const signalPipe&) = delete;
  /// Puts the default disposition back for every routed signal.
  ~signalPipe();

  /// Routes `signals` to the pipe, which the first call creates. A signal that is ignored
  /// when this is called was ignored on purpose (nohup, trap ''), and stays so.
  base::Result<> install(std::initializer_list<int> signals);
  /// The read end, readable once a signal arrived.
  int fd() const { return pipe_.read.get(); }
  /// Reads one waiting byte: the number of a signal that arrived, or 0 when none waits.
  int take();
  /// Gives every routed signal its default disposition back; what waits in the pipe stays.
  void restoreDefaults();
  /// Gives routed signal `sig` its default action and raises it, for a signal whose
  /// default stops or ends the process; if the process goes on, `sig` is routed again.
  void raiseDefault(int sig);

 private:
  base::Pipe pipe_;
  std::vector<int> routed_;
};

}  // namespace term
