#pragma once

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/standin_log.h"

namespace e2e {

/// The nine step names in plan order.
const std::vector<std::string>& stepNames();

/// Every run the stand-ins and the fixture installers record when all nine steps succeed,
/// in order, for a variant whose four endpoints are `ep`.
std::vector<record> planRecords(const std::string& ep = endpoint());

/// The first `n` records of `planRecords(ep)`.
std::vector<record> firstRecords(size_t n, const std::string& ep = endpoint());

/// Repeats `glyph` `n` times.
std::string repeat(const std::string& glyph, int n);

/// The rows of the final screen after a successful run at `cols` columns, with `cells`
/// bar cells, each row cut to the terminal's width.
std::vector<std::string> successRows(int cols, int cells);

/// The cube entries the bar's gradient runs through, in order.
const std::vector<int>& gradientEntries();

}  // namespace e2e
