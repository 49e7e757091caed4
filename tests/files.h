#pragma once

#include <string>

namespace testing_support {

/// The bytes of a file, or empty when it cannot be read.
std::string slurp(const std::string& path);

/// Writes `text` to `path`, replacing what was there and creating the folders on the way.
void spit(const std::string& path, const std::string& text);

/// The SHA-256 of a file as the system's own sha256sum gives it (64 lower-case hexadecimal
/// digits), so that an expected digest never comes from the code under test; empty when
/// it cannot be taken.
std::string sha256sum(const std::string& path);

}  // namespace testing_support
