#include <unistd.h>

#include <cstdio>

#include "orlavex/entry.h"
#include "orlavex/model.h"
#include "term/loop.h"

int main() {
  if (!orlavex::startUp()) return 1;
  auto result = term::run(orlavex::initialModel());
  int status =
      orlavex::finish(result.err, result.model ? &*result.model : nullptr, result.endSignal);
  // A step still running is neither waited for nor stopped; ending here without running
  // static destructors keeps its thread from touching torn-down tables.
  std::fflush(nullptr);
  ::_exit(status);
}
