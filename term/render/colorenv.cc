/*
 * Turns a snapshot of the environment and a terminal query on stdout into a colour capability. The
 * base rules run top to bottom and the first match returns, so their order is part of the
 * behaviour; the text rules then apply the user's overrides to that result. The rules work on a
 * colorEnv value alone, and the process-wide answer is computed once and cached.
 */
#include "term/render/colorenv.h"

#include <termios.h>

#include <cstdlib>
#include <string_view>

namespace term {

namespace {

// Copies the value, as a later setenv may invalidate getenv's pointer. Null becomes empty, so
// NO_COLOR= and an unset NO_COLOR act alike.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

colorEnv readColorEnv() {
  colorEnv env;
  env.ci = envText("CI");
  env.googleCloudShell = envText("GOOGLE_CLOUD_SHELL");
  env.colorTerm = envText("COLORTERM");
  env.term = envText("TERM");
  env.termProgram = envText("TERM_PROGRAM");
  env.noColor = envText("NO_COLOR");
  env.cliColor = envText("CLICOLOR");
  env.cliColorForce = envText("CLICOLOR_FORCE");
  termios attrs{};
  // The query fails for a pipe or a file; the attributes it fills in are not used.
  env.stdoutIsTerminal = ::tcgetattr(1, &attrs) == 0;
  return env;
}

// Any non-empty CI disqualifies stdout, even CI=false.
bool stdoutCountsAsTerminal(const colorEnv& env) { return env.ci.empty() && env.stdoutIsTerminal; }

capability baseCapability(const colorEnv& env) {
  if (!stdoutCountsAsTerminal(env)) return capability::noColor;
  if (env.googleCloudShell == "true") return capability::trueColor;
  const std::string colorTerm = asciiLower(env.colorTerm);
  const std::string_view term = env.term;
  if (colorTerm == "24bit" || colorTerm == "truecolor") {
    // GNU screen cannot pass 24-bit colour through; tmux announcing itself can.
    if (term.starts_with("screen") && env.termProgram != "tmux") return capability::ansi256;
    return capability::trueColor;
  }
  if (colorTerm == "yes" || colorTerm == "true") return capability::ansi256;
  if (term == "xterm-kitty" || term == "wezterm") return capability::trueColor;
  if (term == "linux") return capability::ansi16;
  // Must come before the plain "color" test, which matches too and would drop xterm-256color to 16
  // colours.
  if (term.find("256color") != std::string_view::npos) return capability::ansi256;
  if (term.find("color") != std::string_view::npos || term.find("ansi") != std::string_view::npos)
    return capability::ansi16;
  return capability::noColor;
}

capability textCapability(const colorEnv& env) {
  if (!env.noColor.empty()) return capability::noColor;
  const bool forced = !env.cliColorForce.empty() && env.cliColorForce != "0";
  if (env.cliColor == "0" && !forced) return capability::noColor;
  const capability base = baseCapability(env);
  // Forcing lifts noColor to 16 colours but leaves a richer base alone: a forced xterm-256color
  // stays at ansi256.
  if (base == capability::noColor && forced) return capability::ansi16;
  return base;
}

capability processTextCapability() {
  // A function-local static is initialised once even under concurrent first calls, so the
  // marks built at start-up and every later styled text agree.
  static const capability decided = textCapability(readColorEnv());
  return decided;
}

}  // namespace term
