#pragma once

#include <string>

namespace testing_support {

/// The bytes of a file, or empty when it cannot be read.
std::string slurp(const std::string& path);

/// Writes `text` to `path`, replacing what was there and creating the folders on the way.
void spit(const std::string& path, const std::string& text);

}  // namespace testing_support
