#pragma once

#include <exception>
#include <string>

namespace term {

/// A description of the exception `e`: its what() text, or a plain note for other types.
std::string describeException(std::exception_ptr e);

/// The calls of the current thread, one frame per line, as the platform can name them.
std::string currentTrace();

/// Writes "Caught panic:\n\n<description>\n\nRestoring terminal...\n\n" to `outFd` and
/// the trace to `errFd`.
void reportFault(int outFd, int errFd, const std::string& description, const std::string& trace);

}  // namespace term
