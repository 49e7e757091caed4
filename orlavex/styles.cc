#include "orlavex/styles.h"

namespace orlavex {

// Built during static initialisation, before main runs: rendering the marks is the first
// styling, which decides the text capability for the whole run.
const term::style titleStyle{.bold = true, .foreground = "205", .marginBottom = 1};
const term::style doneStyle{.foreground = "42"};
const term::style errorStyle{.foreground = "196"};
const term::style subtleStyle{.foreground = "241"};
const term::style spinnerStyle{.foreground = "205"};

const std::string checkMark = term::applyStyle(doneStyle, "\u2713");
const std::string crossMark = term::applyStyle(errorStyle, "\u2717");

}  // namespace orlavex
