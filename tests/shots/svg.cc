#include "tests/shots/svg.h"

namespace shots {

namespace {

// A length given in tenths of a pixel, written without a trailing ".0" so that the
// document stays small and its bytes do not hang on floating-point formatting.
std::string pixels(int tenths) {
  std::string out = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    out += '.';
    out += std::to_string(tenths % 10);
  }
  return out;
}

bool blank(const std::string& text) { return text.find_first_not_of(' ') == std::string::npos; }

// Characters of one cell that can share a <text> element with its neighbours: one code
// point from the Basic Multilingual Plane. Each position in an x list goes to one
// character, and viewers disagree on whether a character beyond it counts as one or two,
// or where a combining mark belongs; such cells get an element of their own.
bool sharesElement(const std::string& text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return length < 4 && text.size() == length;
}

// Adjacent written cells of one colour and weight, drawn as one element whose x list
// puts each character in its own cell whatever the font's advance.
struct run {
  std::string xs, text, fill;
  bool bold = false;
  bool empty() const { return text.empty(); }
};

void flush(std::string& out, run& r, const std::string& y) {
  if (r.empty()) return;
  out += "<text x=\"" + r.xs + "\" y=\"" + y + "\" fill=\"" + r.fill + "\"";
  if (r.bold) out += " font-weight=\"bold\"";
  out += '>';
  out += xmlEscaped(r.text);
  out += "</text>\n";
  r = run{};
}

}  // namespace

std::string xmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') ||
            ch == 0x7F)
          out += "\xEF\xBF\xBD";
        else
          out += ch;
    }
  }
  return out;
}

std::string svgOf(const grid& g) {
  const std::string width = pixels(2 * kMargin + g.cols * kCellWidth);
  const std::string height = pixels(2 * kMargin + static_cast<int>(g.rows.size()) * kRowHeight);
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width +
                    "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
                    "\" font-family=\"'DejaVu Sans Mono',Menlo,Consolas,monospace\" "
                    "font-size=\"14\">\n";
  out += "<rect width=\"100%\" height=\"100%\" rx=\"6\" fill=\"" + hexText(kBackground) +
         "\"/>\n";
  for (size_t r = 0; r < g.rows.size(); ++r) {
    const auto& cells = g.rows[r];
    const std::string y = pixels(kMargin + static_cast<int>(r) * kRowHeight + kBaseline);
    run current;
    for (int c = 0; c < g.cols;) {
      if (static_cast<size_t>(c) >= cells.size()) break;
      const e2e::cell& x = cells[c];
      if (x.width == 0) {  // the right half of a wide character, or a stray one
        ++c;
        continue;
      }
      const int span = x.width > 1 ? x.width : 1;
      if (blank(x.text)) {
        flush(out, current, y);
        c += span;
        continue;
      }
      const std::string fill = hexText(shownRgb(x.fg, kForeground));
      const bool alone = !sharesElement(x.text);
      if (alone || fill != current.fill || x.bold != current.bold) flush(out, current, y);
      if (!current.xs.empty()) current.xs += ' ';
      current.xs += pixels(kMargin + c * kCellWidth);
      current.text += x.text;
      current.fill = fill;
      current.bold = x.bold;
      if (alone) flush(out, current, y);
      c += span;
    }
    flush(out, current, y);
  }
  out += "</svg>\n";
  return out;
}

}  // namespace shots
