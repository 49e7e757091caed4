#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "orlavex/model.h"
#include "orlavex/process.h"
#include "term/loop.h"
#include "term/sys.h"

namespace {

// The exit status says what happened, so that `orlavex && reboot` reboots only a server
// whose every step succeeded: 0 for a complete run; 1 for a failed step, a caught fault
// or a loop error; 128 plus the signal's number for a run ended early, as a shell
// reports a command ended by that signal (ctrl+c and q count as SIGINT).
constexpr int kComplete = 0;
constexpr int kFailed = 1;

int exitStatus(const term::runResult<orlavex::model>& r) {
  if (r.err || !r.model) return kFailed;
  if (r.model->err) return kFailed;
  if (r.model->done) return kComplete;
  return 128 + (r.endSignal == SIGTERM ? SIGTERM : SIGINT);
}

}  // namespace

int main() {
  // Before anything else: which signals the administrator had ignored is read off the
  // dispositions the tool was started with.
  orlavex::takeStartSignals();
  if (::geteuid() != 0) {
    static const char kRefusal[] = "This script must be run as root.\n";
    term::writeAll(STDOUT_FILENO, kRefusal, sizeof kRefusal - 1);
    return kFailed;
  }

  auto result = term::run(orlavex::initialModel());

  if (result.err) {
    std::string line = "Error: " + result.err->text() + "\n";
    term::writeAll(STDERR_FILENO, line.data(), line.size());
  }
  int status = exitStatus(result);
  // A step still running is neither waited for nor stopped; ending here without running
  // static destructors keeps its thread from touching torn-down tables.
  std::fflush(nullptr);
  ::_exit(status);
}
