// Linked only into the fault-injection variant of the tool. Before main runs, it reads
// ORLAVEX_TEST_FAULT and plants one fault through the model's test seams:
//   update    Update throws on the first key press "x"
//   stepdone  Update throws on the first finished step
//   init      building the command for step 0 throws, so Init throws
//   command   the command for step 4 throws on its own thread
//   nomemory  the command for step 4 runs out of memory (std::bad_alloc)
//   escape    the command for step 4 starts a thread of its own that throws, so the
//             exception escapes that thread and the process terminates
// Unset or empty: no fault, the program is the plain test variant.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "orlavex/model.h"
#include "orlavex/runner.h"
#include "term/command.h"
#include "term/sys.h"

namespace {

orlavex::stepStarter realStarter = nullptr;

void throwOnKeyX(const term::Msg& msg) {
  const auto* k = std::any_cast<term::keyPressMsg>(&msg);
  if (k != nullptr && k->name == "x") throw std::runtime_error("injected fault in Update");
}

void throwOnStepDone(const term::Msg& msg) {
  if (std::any_cast<orlavex::stepDoneMsg>(&msg) != nullptr)
    throw std::runtime_error("injected fault in Update on a finished step");
}

term::Cmd throwingInit(int64_t index) {
  if (index == 0) throw std::runtime_error("injected fault in Init");
  return realStarter(index);
}

term::Cmd throwingCommand(int64_t index) {
  if (index != 4) return realStarter(index);
  return []() -> term::Msg { throw std::runtime_error("injected fault in a command"); };
}

term::Cmd outOfMemory(int64_t index) {
  if (index != 4) return realStarter(index);
  return []() -> term::Msg { throw std::bad_alloc(); };
}

term::Cmd escapingThread(int64_t index) {
  if (index != 4) return realStarter(index);
  return []() -> term::Msg {
    std::thread([] { throw std::runtime_error("injected exception escaping a thread"); }).join();
    return {};
  };
}

struct plantFault {
  plantFault() {
    const char* f = std::getenv("ORLAVEX_TEST_FAULT");
    if (f == nullptr || *f == '\0') return;
    std::string which = f;
    if (which == "update") {
      orlavex::setUpdateHook(&throwOnKeyX);
    } else if (which == "stepdone") {
      orlavex::setUpdateHook(&throwOnStepDone);
    } else if (which == "init") {
      realStarter = orlavex::setStepStarter(&throwingInit);
    } else if (which == "command") {
      realStarter = orlavex::setStepStarter(&throwingCommand);
    } else if (which == "nomemory") {
      realStarter = orlavex::setStepStarter(&outOfMemory);
    } else if (which == "escape") {
      realStarter = orlavex::setStepStarter(&escapingThread);
    } else {
      // A misspelt fault must not pass for a run without faults.
      static const char kUnknown[] = "ORLAVEX_TEST_FAULT: unknown fault\n";
      term::writeAll(STDERR_FILENO, kUnknown, sizeof kUnknown - 1);
      ::_exit(125);
    }
  }
};

const plantFault planted;

}  // namespace
