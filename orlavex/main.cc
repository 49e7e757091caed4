#include <unistd.h>

#include <cstdio>

#include "base/sys.h"
#include "orlavex/entry.h"
#include "orlavex/model.h"
#include "orlavex/plan.h"
#include "orlavex/settings.h"
#include "term/loop/loop.h"

int main(int argc, char** argv) {
  base::openClosedStandardDescriptors();
  const orlavex::settings& s = orlavex::builtInSettings();
  const orlavex::recordPaths paths = orlavex::builtInRecordPaths();
  const std::string version = orlavex::builtInVersion();
  if (auto status = orlavex::answerArguments(
          argc, argv, orlavex::versionText(version, orlavex::steps(), s, paths),
          orlavex::usageText(paths)))
    return *status;
  if (!orlavex::startUp()) return 1;
  auto records = orlavex::openRecords(orlavex::steps(), s, paths, version);
  if (!records) return 1;
  orlavex::model start = orlavex::resumedModel(records->stepsDone());
  start.startStep = [&records](int64_t index) { return records->stepCommand(index); };
  const term::runEnd end = term::run(start);
  const orlavex::model* final = end.modelKept ? &start : nullptr;
  int status = orlavex::finish(end.err, final, end.signal);
  orlavex::reportEnd(*records, end.err, final, status);
  // A step still running is neither waited for nor stopped; ending here without running
  // static destructors keeps its thread from touching torn-down tables.
  std::fflush(nullptr);
  ::_exit(status);
}
