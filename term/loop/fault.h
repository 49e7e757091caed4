#pragma once

#include <exception>
#include <string>

#include "base/error.h"

namespace term {

/// A description of the exception `e`: its what() text, or a plain note for other types.
std::string describeException(std::exception_ptr e);

/// The fault being handled, as an error of kind `fault` whose text is its description;
/// call only inside a catch block.
base::Error faultError();

/// The calls of the current thread, one frame per line, as the platform can name them.
std::string currentTrace();

/// What the output shows of a caught fault once the terminal is restored:
/// "Caught panic:\n\n<description>\n\nRestoring terminal...\n\n"; its trace goes to
/// standard error.
std::string faultReport(const std::string& description);

}  // namespace term
