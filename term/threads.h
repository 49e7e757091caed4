#pragma once

#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "term/handover.h"

namespace term {

/// The error of a thread that could not be started: "could not start the <what> thread: "
/// and the system's reason.
base::Error threadError(const char* what, const std::system_error& e);

/// Stops the loop for the fault being handled, as a fault in a command does; call only
/// inside a catch block.
void stopForCaughtFault(handover& hand);

/// Runs `body` on the calling thread; a fault that escapes it stops the loop as a fault in
/// a command does. False after such a fault.
template <class F>
bool runGuarded(handover& hand, F&& body) {
  try {
    body();
    return true;
  } catch (...) {
    stopForCaughtFault(hand);
    return false;
  }
}

/// Starts `body` on a new thread named `name` into `t`, guarded as by `runGuarded`;
/// the error when no thread can be started.
base::Result<> startGuarded(std::thread& t, const char* name, std::shared_ptr<handover> hand,
                            std::function<void()> body);

}  // namespace term
