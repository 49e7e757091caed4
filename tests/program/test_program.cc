// The one test variant of the tool: the shipped program's code, with what a test can set
// through its environment (this binary only; the shipped one reads none of it):
//
//   ORLAVEX_TEST_ENDPOINT        the four download endpoints (default: the fixture tree)
//   ORLAVEX_TEST_OHMYZSH_SHA256  the three installer digests (default: the fixtures'); an
//   ORLAVEX_TEST_DENO_SHA256     empty value is an empty setting
//   ORLAVEX_TEST_BUN_SHA256
//   ORLAVEX_TEST_LOG_FILE        the log file (default: orlavex.log) and the state folder
//   ORLAVEX_TEST_STATE_DIR       (default: state), relative to the working directory
//   ORLAVEX_TEST_LISTS_LOCK      the lock of apt's lists waited for before each command
//                                (default: lists.lock in the working directory)
//   ORLAVEX_TEST_FAULT           one fault, planted by a model wrapped around the real one:
//     update    Update throws on the first key press "x"
//     stepdone  Update throws on the first finished step
//     init      building the command for step 0 throws, so Init throws
//     command   the command for step 4 throws on its own thread
//     nomemory  the command for step 4 runs out of memory (std::bad_alloc)
//     escape    the command for step 4 starts a thread of its own that throws, so the
//               exception escapes that thread and the process terminates
//   Unset or empty: no fault.

#include <memory>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/sys.h"
#include "orlavex/entry.h"
#include "orlavex/model.h"
#include "orlavex/plan.h"
#include "orlavex/runner.h"
#include "orlavex/session.h"
#include "orlavex/settings.h"
#include "term/loop/loop.h"

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

const orlavex::settings& testSettings() {
  static const orlavex::settings s = [] {
    const std::string ep = setting("ORLAVEX_TEST_ENDPOINT", TEST_ENDPOINT);
    return orlavex::settings{ep, ep, ep, ep,
                             setting("ORLAVEX_TEST_OHMYZSH_SHA256", TEST_OHMYZSH_SHA256),
                             setting("ORLAVEX_TEST_DENO_SHA256", TEST_DENO_SHA256),
                             setting("ORLAVEX_TEST_BUN_SHA256", TEST_BUN_SHA256)};
  }();
  return s;
}

const std::vector<orlavex::step>& testPlan() {
  static const std::vector<orlavex::step> plan = orlavex::makeSteps(testSettings());
  return plan;
}

enum class fault { none, update, stepDone, init, command, noMemory, escape };

// The step starter that plants a fault into the steps' commands.
orlavex::stepStarter starterFor(fault f, orlavex::session& records) {
  auto runTestStep = [&records](int64_t index) { return records.stepCommand(index); };
  return [f, runTestStep](int64_t index) -> term::Cmd {
    if (f == fault::init && index == 0) throw std::runtime_error("injected fault in Init");
    if (index != 4) return runTestStep(index);
    switch (f) {
      case fault::command:
        return []() -> term::Msg { throw std::runtime_error("injected fault in a command"); };
      case fault::noMemory:
        return []() -> term::Msg { throw std::bad_alloc(); };
      case fault::escape:
        return []() -> term::Msg {
          std::thread([] { throw std::runtime_error("injected exception escaping a thread"); })
              .join();
          return {};
        };
      default:
        return runTestStep(index);
    }
  };
}

// The installer model, wrapped so that a fault can be planted on its update path. The
// wrapper holds the model by pointer: moving the wrapper in and out of its Update then costs
// no more than the shipped tool's moves of the model itself, and the idle benchmark, which
// runs this binary, measures what the shipped tool does.
struct faultyModel {
  std::shared_ptr<orlavex::model> inner;
  fault planted = fault::none;
};

term::Cmd Init(const faultyModel& m) { return orlavex::Init(*m.inner); }

std::pair<faultyModel, term::Cmd> Update(faultyModel m, const term::Msg& msg) {
  if (m.planted == fault::update) {
    const auto* k = std::any_cast<term::keyPressMsg>(&msg);
    if (k != nullptr && k->name == "x") throw std::runtime_error("injected fault in Update");
  }
  if (m.planted == fault::stepDone && std::any_cast<orlavex::stepDoneMsg>(&msg) != nullptr)
    throw std::runtime_error("injected fault in Update on a finished step");
  auto [next, cmd] = orlavex::Update(std::move(*m.inner), msg);
  *m.inner = std::move(next);
  return {std::move(m), std::move(cmd)};
}

std::string View(const faultyModel& m) { return orlavex::View(*m.inner); }

fault faultFromEnvironment() {
  const std::string which = setting("ORLAVEX_TEST_FAULT", "");
  const std::pair<const char*, fault> names[] = {
      {"", fault::none},           {"update", fault::update},   {"stepdone", fault::stepDone},
      {"init", fault::init},       {"command", fault::command}, {"nomemory", fault::noMemory},
      {"escape", fault::escape}};
  for (const auto& [name, f] : names)
    if (which == name) return f;
  // A misspelt fault must not pass for a run without faults.
  static const char kUnknown[] = "ORLAVEX_TEST_FAULT: unknown fault\n";
  (void)base::writeAll(STDERR_FILENO, kUnknown, sizeof kUnknown - 1);
  ::_exit(125);
}

}  // namespace

int main(int argc, char** argv) {
  base::openClosedStandardDescriptors();
  const orlavex::recordPaths paths{setting("ORLAVEX_TEST_LOG_FILE", "orlavex.log"),
                                   setting("ORLAVEX_TEST_STATE_DIR", "state")};
  const std::string version = orlavex::builtInVersion();
  if (auto status = orlavex::answerArguments(
          argc, argv, orlavex::versionText(version, testPlan(), testSettings(), paths),
          orlavex::usageText(paths)))
    return *status;
  if (!orlavex::startUp()) return 1;
  const fault planted = faultFromEnvironment();
  auto records = orlavex::openRecords(testPlan(), testSettings(), paths, version,
                                      setting("ORLAVEX_TEST_LISTS_LOCK", "lists.lock"));
  if (!records) return 1;
  faultyModel start{std::make_shared<orlavex::model>(orlavex::resumedModel(records->stepsDone())),
                    planted};
  start.inner->startStep = starterFor(start.planted, *records);
  const term::runEnd end = term::run(start);
  const orlavex::model* final = end.modelKept ? start.inner.get() : nullptr;
  int status = orlavex::finish(end.err, final, end.signal);
  orlavex::reportEnd(*records, end.err, final, status);
  std::fflush(nullptr);
  ::_exit(status);
}
