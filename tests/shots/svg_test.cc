#include "tests/shots/svg.h"

#include <gtest/gtest.h>

namespace shots {
namespace {

using e2e::cell;
using e2e::color;

const std::string kLightning = "\u26a1";

cell text(const std::string& t, color fg = {}, bool bold = false) {
  cell c;
  c.text = t;
  c.fg = fg;
  c.bold = bold;
  return c;
}
cell wide(const std::string& t, color fg = {}, bool bold = false) {
  cell c = text(t, fg, bold);
  c.width = 2;
  return c;
}
cell rightHalf() {
  cell c;
  c.width = 0;
  return c;
}
cell erased() { return cell{}; }

const std::string kHead =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"57.6\" height=\"58\" "
    "viewBox=\"0 0 57.6 58\" font-family=\"'DejaVu Sans Mono',Menlo,Consolas,monospace\" "
    "font-size=\"14\">\n"
    "<rect width=\"100%\" height=\"100%\" rx=\"6\" fill=\"#16181d\"/>\n";

TEST(Svg, WholeDocumentOfASmallScreen) {
  grid g;
  g.cols = 4;
  g.rows = {
      {wide(kLightning, color::palette(205), true), rightHalf(),
       text("O", color::palette(205), true), text("k")},
      {text("a"), text(" "), text("<", color::palette(42)),
       text("&", color::fromRgb(1, 2, 3))},
  };
  EXPECT_EQ(svgOf(g),
            kHead +
                "<text x=\"12 28.8\" y=\"25\" fill=\"#ff5faf\" font-weight=\"bold\">" +
                kLightning + "O</text>\n"
                "<text x=\"37.2\" y=\"25\" fill=\"#e6e6e6\">k</text>\n"
                "<text x=\"12\" y=\"42\" fill=\"#e6e6e6\">a</text>\n"
                "<text x=\"28.8\" y=\"42\" fill=\"#00d787\">&lt;</text>\n"
                "<text x=\"37.2\" y=\"42\" fill=\"#010203\">&amp;</text>\n"
                "</svg>\n");
}

// The body of the document of one row, without the head and the closing tag.
std::string bodyOf(std::vector<cell> row, int cols) {
  grid g;
  g.cols = cols;
  g.rows = {std::move(row)};
  std::string svg = svgOf(g);
  size_t from = svg.find("<text");
  if (from == std::string::npos) return "";
  return svg.substr(from, svg.rfind("</svg>") - from);
}

TEST(Svg, RunsBreakAtBlanksColorsAndWeight) {
  const color red = color::palette(196);
  // Erased cells and written blanks both end a run; so do a new colour and a new weight,
  // also the same colour named once by index and once by value, which is not a change.
  EXPECT_EQ(bodyOf({text("a"), text("b"), erased(), text("c"), text(" "), text("d"),
                    text("e", red), text("f", red, true), text("g", color::fromRgb(255, 0, 0)),
                    text("h", red)},
                   10),
            "<text x=\"12 20.4\" y=\"25\" fill=\"#e6e6e6\">ab</text>\n"
            "<text x=\"37.2\" y=\"25\" fill=\"#e6e6e6\">c</text>\n"
            "<text x=\"54\" y=\"25\" fill=\"#e6e6e6\">d</text>\n"
            "<text x=\"62.4\" y=\"25\" fill=\"#ff0000\">e</text>\n"
            "<text x=\"70.8\" y=\"25\" fill=\"#ff0000\" font-weight=\"bold\">f</text>\n"
            "<text x=\"79.2 87.6\" y=\"25\" fill=\"#ff0000\">gh</text>\n");
}

TEST(Svg, WideCharactersTakeTwoCells) {
  // Two wide characters in a row, then a narrow one: each starts two cells after the
  // one before it. A right half whose left half was overwritten takes its cell only.
  EXPECT_EQ(bodyOf({wide("\u4e2d"), rightHalf(), wide("\u6587"), rightHalf(), text("x"),
                    rightHalf(), text("y")},
                   7),
            "<text x=\"12 28.8 45.6 62.4\" y=\"25\" fill=\"#e6e6e6\">\u4e2d\u6587xy</text>\n");
  // A wide character fits in the last two columns.
  EXPECT_EQ(bodyOf({text("a"), wide("\u4e2d"), rightHalf()}, 3),
            "<text x=\"12 20.4\" y=\"25\" fill=\"#e6e6e6\">a\u4e2d</text>\n");
}

TEST(Svg, CellsOfSeveralCodePointsOrBeyondTheBmpStandAlone) {
  // An x list places one character per position; a combining mark or a character outside
  // the Basic Multilingual Plane would shift the ones after it.
  EXPECT_EQ(bodyOf({text("a"), text("e\u0301"), text("b"), wide("\U0001F680"), rightHalf(),
                    text("c")},
                   6),
            "<text x=\"12\" y=\"25\" fill=\"#e6e6e6\">a</text>\n"
            "<text x=\"20.4\" y=\"25\" fill=\"#e6e6e6\">e\u0301</text>\n"
            "<text x=\"28.8\" y=\"25\" fill=\"#e6e6e6\">b</text>\n"
            "<text x=\"37.2\" y=\"25\" fill=\"#e6e6e6\">\U0001F680</text>\n"
            "<text x=\"54\" y=\"25\" fill=\"#e6e6e6\">c</text>\n");
}

TEST(Svg, ShortRowsAndEmptyGrids) {
  // A row with fewer cells than the width is blank to its end; cells past the width are
  // not drawn.
  EXPECT_EQ(bodyOf({text("a")}, 4), "<text x=\"12\" y=\"25\" fill=\"#e6e6e6\">a</text>\n");
  EXPECT_EQ(bodyOf({text("a"), text("b"), text("c")}, 2),
            "<text x=\"12 20.4\" y=\"25\" fill=\"#e6e6e6\">ab</text>\n");

  grid none;
  none.cols = 80;
  none.rows = {{}, {erased(), text("  ")}};
  EXPECT_EQ(svgOf(none),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"696\" height=\"58\" "
            "viewBox=\"0 0 696 58\" font-family=\"'DejaVu Sans Mono',Menlo,Consolas,monospace\" "
            "font-size=\"14\">\n"
            "<rect width=\"100%\" height=\"100%\" rx=\"6\" fill=\"#16181d\"/>\n"
            "</svg>\n");
}

TEST(Svg, EscapesWhatXmlGivesAMeaning) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ⚡ text", "plain ⚡ text"},
      {"a&b", "a&amp;b"},
      {"<tag>", "&lt;tag&gt;"},
      {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
      {"&amp;", "&amp;amp;"},
      {std::string("x\x01y\x1b" "z\x7f", 6), "x\uFFFDy\uFFFDz\uFFFD"},
      {"tab\tline\n", "tab\tline\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(xmlEscaped(in), want) << in;

  EXPECT_EQ(bodyOf({text("<"), text("&"), text(">"), text("\""), text("'")}, 5),
            "<text x=\"12 20.4 28.8 37.2 45.6\" y=\"25\" fill=\"#e6e6e6\">"
            "&lt;&amp;&gt;&quot;&apos;</text>\n");
}

}  // namespace
}  // namespace shots
