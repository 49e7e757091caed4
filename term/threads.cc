/*
 * Reports a thread that cannot start as an error value, and passes a fault caught on a running
 * thread to the handover as a forced stop with its description and trace.
 */
#include "term/threads.h"

#include <string>
#include <utility>

#include "base/sys.h"
#include "term/fault.h"

namespace term {

base::Error threadError(const char* what, const std::system_error& e) {
  return base::Error(base::errorKind::io, e.code().value(),
                     std::string("could not start the ") + what + " thread: " +
                         base::errnoText(e.code().value()));
}

void stopForCaughtFault(handover& hand) {
  hand.forceStop({describeException(std::current_exception()), currentTrace()});
}

base::Result<> startGuarded(std::thread& t, const char* name, std::shared_ptr<handover> hand,
                            std::function<void()> body) {
  try {
    // Only the pointer name is captured, so its characters must live until the new thread has read
    // them.
    t = std::thread([name, hand = std::move(hand), body = std::move(body)] {
      base::nameThread(name);
      runGuarded(*hand, body);
    });
  } catch (const std::system_error& e) {
    return threadError(name, e);
  }
  return {};
}

}  // namespace term
