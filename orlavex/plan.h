#pragma once

#include <string>
#include <variant>
#include <vector>

#include "orlavex/process.h"
#include "orlavex/settings.h"

namespace orlavex {

/// How a verified installer script is handed to its shell.
enum class scriptDelivery { commandString, standardInput };

/// Downloads an installer script, checks its SHA-256 digest and only on a match runs it.
struct installerRun {
  std::string url;
  std::string sha256;
  std::string shell;
  scriptDelivery form;
  std::string scriptName;
  std::vector<std::string> scriptArgs;

  bool operator==(const installerRun&) const = default;
};

/// One command of a step: an argument vector or a verified installer run.
using stepCommand = std::variant<argv, installerRun>;

/// One setup step: its display name and its commands in run order.
struct step {
  std::string name;
  std::vector<stepCommand> cmds;

  bool operator==(const step&) const = default;
};

/// The nine setup steps in run order, with downloads taken from `s`.
std::vector<step> makeSteps(const settings& s);

/// The plan built from the settings compiled into this binary, built once.
const std::vector<step>& steps();

}  // namespace orlavex
