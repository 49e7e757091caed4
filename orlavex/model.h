#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlavex/runner.h"
#include "term/bar.h"
#include "term/command.h"
#include "term/spinner.h"

namespace orlavex {

/// The installer's state: which step runs, how the run ended, and what the screen shows.
struct model {
  int64_t current = 0;
  bool done = false;
  std::optional<stepError> err;
  std::vector<std::string> logs;
  term::barSettings progress;
  term::spinner spinner;
  int64_t width = 0;
};

/// The starting model: the dot spinner in its style, the bar 40 cells wide.
model initialModel();

/// The first commands: the spinner's first tick and the command for step 0.
term::Cmd Init(const model& m);

/// The next model and command for one message.
std::pair<model, term::Cmd> Update(model m, const term::Msg& msg);

/// The screen text of `m` with the screen's styles applied under `cap` (by default the
/// process's text capability).
std::string View(const model& m, term::capability cap = term::processTextCapability());

/// Builds the command that runs step `index`; runStep unless replaced for a test.
using stepStarter = term::Cmd (*)(int64_t index);

/// Replaces the builder of step commands and returns the previous one. Tests use it so
/// that no real step runs.
stepStarter setStepStarter(stepStarter s);

/// Called with every message before `Update` handles it; none unless a test binary sets
/// one, to inject faults into the update path.
using updateHook = void (*)(const term::Msg& msg);

/// Replaces the update hook and returns the previous one.
updateHook setUpdateHook(updateHook h);

/// The number of steps in the plan, N.
int64_t stepCount();

}  // namespace orlavex
