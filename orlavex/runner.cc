/*
 * Turns one step of a plan into a term::Cmd; calling it runs the step's commands in order through
 * runProcess or runInstaller and returns the outcome as a message.
 */
#include "orlavex/runner.h"

#include "orlavex/installer.h"

namespace orlavex {

base::Result<> runCommand(const stepCommand& c, int outputFd) {
  if (const auto* args = std::get_if<argv>(&c))
    return runProcess(*args, processIo{.stdoutFd = outputFd, .stderrFd = outputFd});
  return runInstaller(std::get<installerRun>(c), outputFd);
}

stepDoneMsg performStep(const std::vector<step>& plan, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= plan.size()) return {};
  const step& s = plan[static_cast<size_t>(index)];
  for (const auto& c : s.cmds) {
    if (auto r = runCommand(c); !r.ok()) return stepDoneMsg{base::Error::wrap(s.name, r.error())};
  }
  return {};
}

term::Cmd runStep(int64_t index) { return planStepCommand(steps(), index); }

// The lambda holds a reference to `plan`, so a temporary vector would dangle once the loop calls
// it.
term::Cmd planStepCommand(const std::vector<step>& plan, int64_t index) {
  return [&plan, index]() -> term::Msg { return performStep(plan, index); };
}

}  // namespace orlavex
