#pragma once

#include <optional>
#include <utility>

#include "tests/e2e/screen.h"
#include "tests/shots/svg.h"

namespace shots {

/// The first and last rows (from 0) of `s` that hold anything written, blanks included;
/// nothing when every row is empty.
std::optional<std::pair<int, int>> occupiedRows(const e2e::screen& s);

/// Rows `first` to `last` of `s`, both included, every cell of each.
grid gridOf(const e2e::screen& s, int first, int last);

}  // namespace shots
