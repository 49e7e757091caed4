#include "term/threads.h"

#include <string>
#include <utility>

#include "term/fault.h"
#include "term/sys.h"

namespace term {

Error threadError(const char* what, const std::system_error& e) {
  return Error(std::string("could not start the ") + what + " thread: " +
               errnoText(e.code().value()));
}

void runGuarded(handover& hand, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    hand.forceStop({describeException(std::current_exception()), currentTrace()});
  }
}

std::optional<Error> startGuarded(std::thread& t, const char* name,
                                  std::shared_ptr<handover> hand, std::function<void()> body) {
  try {
    t = std::thread([name, hand = std::move(hand), body = std::move(body)] {
      nameThread(name);
      runGuarded(*hand, body);
    });
  } catch (const std::system_error& e) {
    return threadError(name, e);
  }
  return std::nullopt;
}

}  // namespace term
