#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlavex/runner.h"
#include "term/render/bar.h"
#include "term/command.h"
#include "term/render/spinner.h"

namespace orlavex {

/// Builds the command that runs step `index`.
using stepStarter = std::function<term::Cmd(int64_t index)>;

/// The installer's state: which step runs, how the run ended, and what the screen shows,
/// and how it starts a step (runStep, unless a test gives it a starter of its own).
struct model {
  int64_t current = 0;
  bool done = false;
  std::optional<base::Error> err;
  std::vector<std::string> logs;
  term::barSettings progress;
  term::spinner spinner;
  int64_t width = 0;
  stepStarter startStep = &runStep;
};

/// The starting model: the dot spinner in its style, the bar 40 cells wide.
model initialModel();

/// The starting model of a run that goes on where earlier runs left off: the first `done`
/// steps already checked, the bar and counter at them. With every step done the run is
/// over before it starts.
model resumedModel(int64_t done);

/// The first commands: the spinner's first tick and the command for the step at `current`;
/// for a run that is over already, the quit command alone.
term::Cmd Init(const model& m);

/// The next model and command for one message.
std::pair<model, term::Cmd> Update(model m, const term::Msg& msg);

/// The screen text of `m` with the screen's styles applied under `cap` (by default the
/// process's text capability).
std::string View(const model& m, term::capability cap = term::processTextCapability());

/// The number of steps in the plan, N.
int64_t stepCount();

}  // namespace orlavex
