#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orlavex/plan.h"
#include "orlavex/process.h"
#include "term/command.h"

namespace orlavex {

/// The result of one step: no error when every command succeeded; otherwise the first
/// failing command's error wrapped in the step's name ("<name>: <why>"), of its kind and
/// code.
struct stepDoneMsg {
  std::optional<base::Error> err;
};

/// Runs one command of a step: an argument vector as a process, an installer run as a
/// verified download and run; the output of either goes to `outputFd` (-1: the null
/// device).
base::Result<> runCommand(const stepCommand& c, int outputFd = -1);

/// Runs step `index` of `plan` now, on the calling thread, stopping at the first failing
/// command (index out of range: success, nothing run).
stepDoneMsg performStep(const std::vector<step>& plan, int64_t index);

/// The loop command for step `index` of steps(): captures only the index.
term::Cmd runStep(int64_t index);

/// The loop command for step `index` of `plan`, which must outlive the command.
term::Cmd planStepCommand(const std::vector<step>& plan, int64_t index);

}  // namespace orlavex
