#pragma once

#include <string>

#include "term/render/style.h"

namespace orlavex {

/// The title: bold, colour 205, one line of bottom margin.
extern const term::style titleStyle;
/// Check mark and success message: colour 42.
extern const term::style doneStyle;
/// Cross mark and error message: colour 196.
extern const term::style errorStyle;
/// Counter and quit hint: colour 241.
extern const term::style subtleStyle;
/// The spinner cell: colour 205, not bold.
extern const term::style spinnerStyle;

/// "✓" in `doneStyle`, rendered once at start-up; building it fixes the text capability.
extern const std::string checkMark;
/// "✗" in `errorStyle`, rendered once at start-up.
extern const std::string crossMark;

}  // namespace orlavex
