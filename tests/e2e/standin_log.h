#pragma once

#include <optional>
#include <string>
#include <vector>

namespace e2e {

/// One run recorded by a stand-in program: its name, then each argument.
using record = std::vector<std::string>;

/// Parses the stand-ins' log: records of a field count and that many fields, every field
/// ended by a NUL byte. Nothing when the text is not made of whole records.
std::optional<std::vector<record>> parseRecords(const std::string& log);

/// Reads and parses the log at `path`; a missing file holds no record.
std::optional<std::vector<record>> readRecords(const std::string& path);

/// The record written as one line, each field shell-quoted, for failure messages.
std::string describe(const record& r);

}  // namespace e2e
