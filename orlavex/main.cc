#include <unistd.h>

#include <cstdio>
#include <string>

#include "orlavex/model.h"
#include "term/loop.h"
#include "term/sys.h"

int main() {
  if (::geteuid() != 0) {
    static const char kRefusal[] = "This script must be run as root.\n";
    term::writeAll(STDOUT_FILENO, kRefusal, sizeof kRefusal - 1);
    return 1;
  }

  auto result = term::run(orlavex::initialModel());

  int status = 0;
  if (result.err) {
    std::string line = "Error: " + result.err->text() + "\n";
    term::writeAll(STDERR_FILENO, line.data(), line.size());
    status = 1;
  } else if (!result.model || result.model->err) {
    // A caught fault, or a failed step: the run did not do its job, so the caller
    // (`orlavex && reboot`) must not take it for success.
    status = 1;
  }
  // A step still running is neither waited for nor stopped; ending here without running
  // static destructors keeps its thread from touching torn-down tables.
  std::fflush(nullptr);
  ::_exit(status);
}
