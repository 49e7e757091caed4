#pragma once

#include <string>
#include <string_view>

namespace fuzz {

/// `bytes` as a C string literal body: printable ASCII as it is, everything else as \xNN,
/// so that a failing input can be pasted into a unit test.
std::string quoted(std::string_view bytes);

/// Stops the run with `what` and the input that broke it when `ok` is false; libFuzzer
/// then saves the input as a crash artifact.
void require(bool ok, std::string_view what, std::string_view input);

/// As `require`, with the two texts that should have been equal.
void requireEqual(std::string_view got, std::string_view want, std::string_view what,
                  std::string_view input);

}  // namespace fuzz
