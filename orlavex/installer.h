#pragma once

#include <optional>

#include "orlavex/plan.h"
#include "orlavex/process.h"

namespace orlavex {

/// Downloads `run.url` with curl into a fresh temporary file under $TMPDIR (or /tmp),
/// checks its SHA-256 digest against `run.sha256` and only on a match runs it with
/// `run.shell` in the run's hand-over form. The file is removed in every outcome. None on
/// success.
std::optional<cause> runInstaller(const installerRun& run);

}  // namespace orlavex
