#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orlavex/plan.h"
#include "orlavex/process.h"
#include "term/command.h"

namespace orlavex {

/// A failed step: text is the step's name, ": " and the cause's text; the cause is attached.
struct stepError {
  std::string text;
  cause why;
};

/// The result of one step: no error when every command succeeded.
struct stepDoneMsg {
  std::optional<stepError> err;
};

/// Runs step `index` of `plan` now, on the calling thread, stopping at the first failing
/// command (index out of range: success, nothing run).
stepDoneMsg performStep(const std::vector<step>& plan, int64_t index);

/// The loop command for step `index` of steps(): captures only the index.
term::Cmd runStep(int64_t index);

/// The loop command for step `index` of `plan`, which must outlive the command.
term::Cmd planStepCommand(const std::vector<step>& plan, int64_t index);

}  // namespace orlavex
