/*
 * Cuts the written part out of an emulated screen: occupiedRows() finds its span and gridOf()
 * copies those rows' cells for the SVG writer.
 */
#include "tests/shots/capture.h"

namespace shots {

std::optional<std::pair<int, int>> occupiedRows(const e2e::screen& s) {
  int first = -1, last = -1;
  for (int r = 0; r < s.height(); ++r) {
    // Empty rows between written ones stay in the span.
    if (s.row(r).empty()) continue;
    if (first < 0) first = r;
    last = r;
  }
  if (first < 0) return std::nullopt;
  return std::make_pair(first, last);
}

grid gridOf(const e2e::screen& s, int first, int last) {
  grid g;
  g.cols = s.width();
  for (int r = first; r <= last; ++r) {
    std::vector<e2e::cell> cells;
    cells.reserve(static_cast<size_t>(s.width()));
    for (int c = 0; c < s.width(); ++c) cells.push_back(s.at(r, c));
    g.rows.push_back(std::move(cells));
  }
  return g;
}

}  // namespace shots
