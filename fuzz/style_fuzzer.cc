// Styles random text (raw bytes, and the same bytes read as tokens) under every colour
// capability and checks the block it makes: no tab and no CR of a CR LF left, one line per
// line of the text plus the margin, every line as wide as the widest when there is more
// than one, and under a colour capability each line's styling switched off on that line.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/pieces.h"
#include "fuzz/tokens.h"
#include "term/render/style.h"
#include "term/render/width.h"

namespace {

// Colour texts of each kind the style takes: none, palette indices below and above 16, RGB
// in either case, and texts that name no colour.
constexpr std::string_view colors[] = {"", "205", "#5A56E0", "3", "#04b575", "256", "red",
                                        "#12345"};

std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(sep, from);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

bool isSgr(std::string_view seq) {
  return seq.size() >= 3 && seq.starts_with("\x1b[") && seq.back() == 'm';
}

bool isReset(std::string_view seq) { return seq == "\x1b[0m" || seq == "\x1b[m"; }

// Every SGR that switches something on is followed by a reset on the same line.
bool balanced(std::string_view line) {
  bool open = false;
  for (const fuzz::piece& p : fuzz::splitPieces(line)) {
    if (!p.control || !isSgr(p.bytes)) continue;
    open = !isReset(p.bytes);
  }
  return !open;
}

void checkStyle(const term::style& s, bool styled, std::string_view text,
                std::string_view input) {
  // CR LF becomes LF and a CR on its own breaks no line, so the LFs count the lines.
  const size_t textLines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // A CR on its own is the text's own control character and stays; every other is part of
  // a CR LF and must be gone.
  bool loneCr = false;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) loneCr = true;
  for (term::capability cap : {term::capability::trueColor, term::capability::ansi256,
                               term::capability::ansi16, term::capability::noColor}) {
    const std::string out = term::applyStyle(s, text, cap);
    auto check = [&](bool ok, std::string_view what) {
      if (ok) return;
      fuzz::require(false,
                    std::string(what) + "\n*** text: \"" + fuzz::quoted(text) +
                        "\"\n*** styled (capability " + std::to_string(static_cast<int>(cap)) +
                        "): \"" + fuzz::quoted(out) + "\"",
                    input);
    };
    check(out.find('\t') == std::string::npos, "a tab is left");
    if (!loneCr) check(out.find('\r') == std::string::npos, "a CR of a CR LF is left");

    const std::vector<std::string_view> lines = splitAt(out, '\n');
    check(lines.size() == textLines + static_cast<size_t>(s.marginBottom),
          "not one line per line of the text and the margin");
    if (lines.size() > 1) {
      int widest = 0;
      for (std::string_view line : lines) widest = std::max(widest, term::displayWidth(line));
      for (std::string_view line : lines) {
        check(term::displayWidth(line) == widest,
              "a line of the block is narrower than the widest");
      }
    }
    if (cap != term::capability::noColor && styled) {
      for (std::string_view line : lines)
        check(balanced(line), "styling left switched on at the end of a line");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks bold (bit 0), the margin (bits 1-2) and the colour (bits 3-5).
  const auto conf = static_cast<unsigned char>(input[0]);
  term::style s;
  s.bold = (conf & 1) != 0;
  s.marginBottom = (conf >> 1) & 3;
  const size_t color = (conf >> 3) % std::size(colors);
  s.foreground = std::string(colors[color]);
  // Only a style with something to switch on wraps the lines; the text's own sequences pass
  // through untouched otherwise, and whether they balance is the text's affair.
  const bool styled = s.bold || (color >= 1 && color <= 4);
  const std::string_view raw = input.substr(1);
  checkStyle(s, styled, raw, input);
  checkStyle(s, styled, fuzz::expandTokens(raw, fuzz::tokenSet::any), input);
  return 0;
}
