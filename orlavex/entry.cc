#include "orlavex/entry.h"

#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/sys.h"
#include "orlavex/process.h"

namespace orlavex {

namespace {

constexpr int kComplete = 0;
constexpr int kFailed = 1;

}  // namespace

bool startUp() {
  // Before anything else: which signals the administrator had ignored is read off the
  // dispositions the tool was started with.
  takeStartSignals();
  if (::geteuid() == 0) return true;
  static const char kRefusal[] = "This script must be run as root.\n";
  // The refusal is the whole answer: an output that cannot take it leaves nothing to add.
  (void)base::writeAll(STDOUT_FILENO, kRefusal, sizeof kRefusal - 1);
  return false;
}

int finish(const std::optional<base::Error>& err, const model* final, int endSignal) {
  if (err) {
    std::string line = "Error: " + err->text() + "\n";
    (void)base::writeAll(STDERR_FILENO, line.data(), line.size());
    return kFailed;
  }
  if (final == nullptr || final->err) return kFailed;
  if (final->done) return kComplete;
  return 128 + (endSignal == SIGTERM ? SIGTERM : SIGINT);
}

}  // namespace orlavex
