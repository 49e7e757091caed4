#pragma once

#include <string>

namespace term {

/// Colour capability, most colours first.
enum class capability { trueColor, ansi256, ansi16, noColor };

/// The environment values colour detection reads, and whether stdout's terminal-attribute
/// query succeeds. An unset variable is held as an empty text.
struct colorEnv {
  std::string ci, googleCloudShell, colorTerm, term, termProgram, noColor, cliColor, cliColorForce;
  bool stdoutIsTerminal = false;
};

/// Reads CI, GOOGLE_CLOUD_SHELL, COLORTERM, TERM, TERM_PROGRAM, NO_COLOR, CLICOLOR and
/// CLICOLOR_FORCE, and queries the terminal attributes of descriptor 1.
colorEnv readColorEnv();

/// True when stdout counts as a terminal: its attribute query succeeded and CI is empty.
bool stdoutCountsAsTerminal(const colorEnv& env);

/// The capability the terminal offers, from `env` alone; the bar cells use it as it is.
capability baseCapability(const colorEnv& env);

/// The capability for styled text: the base capability as NO_COLOR, CLICOLOR and
/// CLICOLOR_FORCE change it.
capability textCapability(const colorEnv& env);

/// The text capability of this process, decided from the real environment on the first
/// call and the same for every later call, from any thread.
capability processTextCapability();

}  // namespace term
