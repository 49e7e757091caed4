#include "term/render/style.h"

#include <algorithm>
#include <vector>

#include "term/render/color.h"
#include "term/render/width.h"

namespace term {

namespace {

std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\t') {
      out += "    ";
    } else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (;;) {
    const size_t lf = text.find('\n', from);
    if (lf == std::string_view::npos) break;
    lines.push_back(text.substr(from, lf - from));
    from = lf + 1;
  }
  lines.push_back(text.substr(from));
  return lines;
}

// A line that ends inside an escape sequence would take the reset and the padding after it
// into that sequence, and the terminal would swallow what follows; such a tail is dropped,
// and again while one is left (ESC ESC leaves a lone ESC).
std::string_view withoutUnfinishedTail(std::string_view line) {
  for (;;) {
    size_t pos = 0, lastStart = 0;
    bool lastIsEscape = false, lastFinished = true;
    while (pos < line.size()) {
      // ESC never occurs inside a multi-byte character, so stepping bytewise is safe.
      if (line[pos] == '\x1b') {
        lastStart = pos;
        lastIsEscape = true;
        const escapeSpan e = measureEscape(line.substr(pos));
        lastFinished = e.finished;
        pos += e.length;
      } else {
        lastIsEscape = false;
        ++pos;
      }
    }
    if (!lastIsEscape || lastFinished) return line;
    line = line.substr(0, lastStart);
  }
}

}  // namespace

std::string applyStyle(const style& s, std::string_view text, capability cap) {
  const std::string normal = normalise(text);
  std::vector<std::string_view> lines = splitLines(normal);
  for (std::string_view& line : lines) line = withoutUnfinishedTail(line);

  std::vector<std::string> params;
  if (s.bold) params.emplace_back("1");
  if (std::string fg = foregroundParams(cap, s.foreground); !fg.empty())
    params.push_back(std::move(fg));

  std::vector<int> widths;
  widths.reserve(lines.size());
  for (std::string_view line : lines) widths.push_back(displayWidth(line));
  const int widest = *std::max_element(widths.begin(), widths.end());
  const bool multiLine = lines.size() > 1;

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    appendRun(out, cap, params, lines[i]);
    // The padding stays outside the run so that no colour or bold reaches the spaces.
    if (multiLine) out.append(static_cast<size_t>(widest - widths[i]), ' ');
  }
  for (int k = 0; k < s.marginBottom; ++k) {
    out += '\n';
    out.append(static_cast<size_t>(widest), ' ');
  }
  return out;
}

const std::string& styledText::get(const style& s, std::string_view text, capability cap) {
  if (valid_ && cap == cap_ && text == text_ && s.bold == style_.bold &&
      s.marginBottom == style_.marginBottom && s.foreground == style_.foreground)
    return styled_;
  styled_ = applyStyle(s, text, cap);
  style_ = s;
  text_.assign(text);
  cap_ = cap;
  valid_ = true;
  return styled_;
}

}  // namespace term
