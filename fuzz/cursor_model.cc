#include "fuzz/cursor_model.h"

#include <algorithm>

#include "fuzz/pieces.h"

namespace fuzz {

namespace {

constexpr const char* unknownCell = "?";
constexpr const char* rightHalf = "+";

// The number of a CSI sequence with only digits between CSI and `final`, or -1.
int csiNumber(std::string_view seq, char final) {
  if (seq.size() < 3 || !seq.starts_with("\x1b[") || seq.back() != final) return -1;
  const std::string_view digits = seq.substr(2, seq.size() - 3);
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || n > 100000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

cursorModel::cursorModel(int width) : width_(std::max(width, 0)) {
  rows_.emplace_back();
  unknownRow(0);
}

void cursorModel::unknownRow(size_t row) {
  rows_[row].assign(static_cast<size_t>(width_), unknownCell);
}

void cursorModel::resize(int width) {
  width_ = std::max(width, 0);
  for (size_t r = 0; r < rows_.size(); ++r) unknownRow(r);
  if (width_ == 0) {
    col_ = 0;
  } else if (col_ > 0) {
    col_ = std::min(col_, width_);
  }
}

std::vector<std::string> cursorModel::cells(int row) const {
  if (row < 0 || row >= rows()) return {};
  return rows_[static_cast<size_t>(row)];
}

std::vector<std::string> cursorModel::render(std::string_view line, int width) {
  cursorModel m(width);
  m.rows_[0].assign(static_cast<size_t>(m.width_), "");
  m.col_ = 1;
  (void)m.feed(line);
  return m.cells(0);
}

void cursorModel::erase(size_t row, int fromCol) {
  if (width_ == 0) return;
  std::vector<std::string>& cells = rows_[row];
  // In the pending wrap the cursor still sits on the last cell, so that cell goes too.
  const size_t from = static_cast<size_t>(std::min(fromCol, width_) - 1);
  if (from > 0 && cells[from] == rightHalf) cells[from - 1] = "";
  std::fill(cells.begin() + static_cast<std::ptrdiff_t>(from), cells.end(), "");
}

std::string cursorModel::print(std::string_view run) {
  if (width_ == 0) {
    col_ = 0;  // without a width the column is not followed
    return "";
  }
  if (col_ == 0) return "text written in an unknown column";
  std::vector<std::string>& cells = rows_[static_cast<size_t>(row_)];
  for (const cluster& c : splitClusters(run)) {
    if (c.cells == 0) {
      // A zero-width cluster joins the cell before it, as a combining mark would.
      if (col_ > 1) cells[static_cast<size_t>(col_ - 2)] += c.bytes;
      continue;
    }
    if (col_ - 1 + c.cells > width_)
      return "text past the terminal's last column, where it would wrap";
    const size_t at = static_cast<size_t>(col_ - 1);
    const size_t end = at + static_cast<size_t>(c.cells);
    // Overwriting half of a wide character blanks its other half.
    if (cells[at] == rightHalf && at > 0) cells[at - 1] = "";
    if (end < cells.size() && cells[end] == rightHalf) cells[end] = "";
    cells[at] = std::string(c.bytes);
    if (c.cells == 2) cells[at + 1] = rightHalf;
    col_ += c.cells;
  }
  return "";
}

std::string cursorModel::feed(std::string_view bytes) {
  for (const piece& p : splitPieces(bytes)) {
    if (!p.control) {
      if (std::string fault = print(p.bytes); !fault.empty()) return fault;
      continue;
    }
    const std::string_view s = p.bytes;
    // Any motion but a print ends the pending wrap on the last cell.
    const int settled = width_ > 0 && col_ > width_ ? width_ : col_;
    if (s == "\r") {
      col_ = 1;
    } else if (s == "\n") {
      col_ = settled;
      if (static_cast<size_t>(++row_) == rows_.size()) {
        rows_.emplace_back();
        unknownRow(rows_.size() - 1);
      }
    } else if (int n = csiNumber(s, 'A'); n >= 0) {
      row_ -= std::max(n, 1);
      col_ = settled;
      if (row_ < 0) return "cursor up above the frame's first line";
    } else if (int n = csiNumber(s, 'B'); n >= 0) {
      row_ += std::max(n, 1);
      col_ = settled;
      if (row_ >= rows()) return "cursor down past the last row, where it cannot scroll";
    } else if (int n = csiNumber(s, 'D'); n >= 0) {
      n = std::max(n, 1);
      if (col_ > 0) {
        col_ = std::max(1, settled - n);
      } else if (width_ > 0 && n >= width_) {
        col_ = 1;  // far enough left to reach the edge from any column
      }
    } else if (csiNumber(s, 'K') == 0) {
      if (width_ > 0 && col_ == 0) return "erase to the end of the line in an unknown column";
      erase(static_cast<size_t>(row_), col_);
    } else if (csiNumber(s, 'J') == 0) {
      if (width_ > 0 && col_ == 0) return "erase to the end of the screen in an unknown column";
      erase(static_cast<size_t>(row_), col_);
      rows_.resize(static_cast<size_t>(row_) + 1);
    } else if (s.size() >= 3 && s.starts_with("\x1b[") && s.back() == 'm') {
      // Styling moves nothing.
    } else {
      return "a sequence the painter has no business writing: " + std::string(s);
    }
  }
  return "";
}

}  // namespace fuzz
