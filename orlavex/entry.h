#pragma once

#include <optional>

#include "base/error.h"
#include "orlavex/model.h"

namespace orlavex {

/// What the tool does before its loop: notes the signals it was started with (see
/// takeStartSignals), then checks the effective user. False, after the refusal line on
/// standard output, when that is not root.
bool startUp();

/// What the tool does after its loop: writes "Error: <text>" on standard error for a loop
/// error and returns the exit status: 0 only when every step succeeded (`final` done
/// without an error); 1 for a failed step, a caught fault (no final model) or a loop
/// error; 128 plus the signal for a run ended early (130 for q, ctrl+c and SIGINT, 143
/// for SIGTERM), as a shell reports a command ended by that signal.
int finish(const std::optional<base::Error>& err, const model* final, int endSignal);

}  // namespace orlavex
