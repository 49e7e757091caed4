#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

/// A terminal reduced to what the painter's output can do: rows counted from the frame's
/// first line, the cursor, and for a known width the cells of every row. It understands
/// CR, LF, CSI n A/B/D, CSI 0K, CSI 0J and SGR (ignored); anything else is a fault of the
/// output. Cursor up and down never leave the rows that exist and never scroll; LF makes a
/// new row below the last one. At width 0 no cell is tracked.
class cursorModel {
 public:
  /// A model whose cursor sits in an unknown column of a row of unknown content.
  explicit cursorModel(int width);

  /// Takes a new terminal width. The content of every row is unknown afterwards (the
  /// terminal may have reflowed it), but the cursor keeps its row.
  void resize(int width);

  /// Applies the bytes of one paint. Returns the first fault found ("" for none); after a
  /// fault the model is not to be used again.
  std::string feed(std::string_view bytes);

  /// The cursor's row; 0 is the frame's first line.
  int row() const { return row_; }

  /// The cursor's column from 1, or 0 when unknown. Width+1 is the pending wrap after
  /// writing the last cell.
  int column() const { return col_; }

  /// The number of rows that exist from the frame's first line down.
  int rows() const { return static_cast<int>(rows_.size()); }

  /// How `row` shows, one entry per cell: "" for a blank cell, "?" for content the model
  /// does not know, "+" for the right half of a wide character, otherwise the cluster.
  /// Empty for a row that does not exist or at width 0.
  std::vector<std::string> cells(int row) const;

  /// How `line` shows when written from column 1 onto a blank row at `width` cells.
  static std::vector<std::string> render(std::string_view line, int width);

 private:
  std::string print(std::string_view run);
  void erase(size_t row, int fromCol);
  void unknownRow(size_t row);

  int width_;
  int row_ = 0;
  int col_ = 0;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace fuzz
