/*
 * Checks how text is measured in terminal cells, cut to a cell limit, and split at the end of a
 * leading escape sequence. Three tables drive parameterised tests: a row supplies the input bytes
 * and the expected result, and GoogleTest runs it as a test of its own, named after the row. The
 * tests share no state, so a row can be added or removed without touching the others. A final
 * sweep over the Unicode range checks a bound between cells and bytes that no table could cover.
 */
#include "term/render/width.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace term {
namespace {

struct widthCase {
  // Becomes the test's name through the lambda at the end of the table, so it must be unique there
  // and use only letters, digits and underscores.
  const char* name;
  std::string text;
  int cells;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name; without it, a
  // failure would show the struct as raw bytes.
  friend void PrintTo(const widthCase& c, std::ostream* os) { *os << c.name; }
};

class displayWidthTable : public ::testing::TestWithParam<widthCase> {};

TEST_P(displayWidthTable, CountsCells) {
  EXPECT_EQ(displayWidth(GetParam().text), GetParam().cells);
}

// Input is written as UTF-8 bytes. A literal is split where the next character is a hex digit, as
// in "a\x7f" "b", because a hex escape would otherwise take the b too. A cluster counts as its
// widest code point, not the sum: in KeycapWithVs16 the digit gives 1, U+FE0F gives 2 and the
// keycap mark adds nothing, so the result is 2. Invalid input counts per byte, so EncodedSurrogate
// takes 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, displayWidthTable,
    ::testing::ValuesIn(std::vector<widthCase>{
        {"Empty", "", 0},
        {"Ascii", "hello, world", 12},
        {"WideHan", "\xe4\xb8\xad\xe6\x96\x87", 4},                // 中文
        {"FullwidthLatin", "\xef\xbc\xa1", 2},                      // Ａ
        {"HalfwidthKatakana", "\xef\xbd\xb1", 1},                   // ｱ
        {"HangulJamoCluster", "\xe1\x84\x80\xe1\x85\xa1", 2},       // ᄀ + ᅡ, one syllable
        {"AmbiguousPlusMinus", "\xc2\xb1", 1},                      // ±
        {"AmbiguousCircledDigit", "\xe2\x91\xa0", 1},               // ①
        {"EmojiPresentation", "\xf0\x9f\x98\x80", 2},               // 😀
        {"TextPresentationHeart", "\xe2\x9d\xa4", 1},               // ❤
        {"HeartWithVs16", "\xe2\x9d\xa4\xef\xb8\x8f", 2},           // ❤️
        {"KeycapWithVs16", "1\xef\xb8\x8f\xe2\x83\xa3", 2},          // 1️⃣
        {"ZwjFamily",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 2},
        {"SkinToneModifier", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},  // 👍🏽
        {"TwoEmojiClusters", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 4},
        {"OscEndsAtAnEscapeThatStartsASequence", "\x1b]0;t\x1b[0mabc", 3},
        {"EscapeAfterIntermediateStartsANewSequence", "\x1b \x1b[0m", 0},
        {"EscapeBeforeAMultiByteCharacterDoesNotSwallowIt", "\x1b\xc3\xa9", 1},
        {"FlagOfTwoRegionalIndicators", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", 2},  // 🇩🇪
        {"TwoFlags", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 4},
        {"CombiningAcute", "e\xcc\x81", 1},
        {"TwoCombiningMarks", "e\xcc\x81\xcc\x82x", 2},
        {"BrailleSpinner", "\xe2\xa3\xbe", 1},  // ⣾
        {"SgrSequences", "\x1b[38;5;205mab\x1b[0m", 2},
        {"TrueColourSgr", "\x1b[38;2;90;86;224mx\x1b[0m", 1},
        {"OscHyperlinkWithSt", "\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\", 4},
        {"OscTitleWithBel", "\x1b]0;title\a" "ab", 2},
        {"EscWithIntermediate", "\x1b(B" "ab", 2},
        {"UnfinishedCsiRunsToTheEnd", "ab\x1b[38;5", 2},
        {"LoneEscAtTheEnd", "ab\x1b", 2},
        {"Tab", "a\tb", 2},
        {"CarriageReturnAndLineFeed", "a\r\nb", 2},
        {"Delete", "a\x7f" "b", 2},
        {"C1NextLine", "a\xc2\x85" "b", 2},  // U+0085
        {"InvalidByte", "a\xff" "b", 3},
        {"LoneContinuationByte", "\x80", 1},
        {"TruncatedSequenceByteByByte", "\xe4\xb8", 2},
        {"TruncatedSequenceBeforeAscii", "\xe4\xb8x", 3},
        {"EncodedSurrogate", "\xed\xa0\x80", 3},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct cutCase {
  const char* name;
  std::string text;
  int cells;
  // Compared byte for byte, so escape sequences and control characters kept from beyond the cut
  // must appear here too.
  std::string want;
  friend void PrintTo(const cutCase& c, std::ostream* os) { *os << c.name; }
};

class cutToWidthTable : public ::testing::TestWithParam<cutCase> {};

TEST_P(cutToWidthTable, Cuts) {
  const cutCase& c = GetParam();
  EXPECT_EQ(cutToWidth(c.text, c.cells), c.want);
  // At most, not equal: dropping a wide character can leave a cell free. "ab" plus a Han character
  // cut to 3 gives "ab", which takes 2.
  EXPECT_LE(displayWidth(cutToWidth(c.text, c.cells)), c.cells);
}

// The first piece that does not fit closes the output to printable text. In
// NothingPrintableAfterADroppedWideCharacter the limit is 2: "a" uses 1, the Han character would
// make 3, and "b" is dropped although 1 + 1 would fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, cutToWidthTable,
    ::testing::ValuesIn(std::vector<cutCase>{
        {"FittingLineUnchanged", "abc", 3, "abc"},
        {"FittingStyledLineUnchanged", "\x1b[31mabc\x1b[0m", 3, "\x1b[31mabc\x1b[0m"},
        {"FittingInvalidBytesUnchanged", "a\xff", 2, "a\xff"},
        {"EmptyText", "", 5, ""},
        {"PlainCut", "abcdef", 3, "abc"},
        {"WideCharacterCrossingTheLimitDropped", "ab\xe4\xb8\xad", 3, "ab"},
        {"WideCharacterThatFitsKept", "ab\xe4\xb8\xad", 4, "ab\xe4\xb8\xad"},
        {"NothingPrintableAfterADroppedWideCharacter", "a\xe4\xb8\xad" "b", 2, "a"},
        {"ColourResetAfterTheCutKept", "\x1b[31mabcdef\x1b[0m", 3, "\x1b[31mabc\x1b[0m"},
        {"EveryEscapeAfterTheCutKept",
         "ab\x1b[1mcd\x1b[22m\x1b]8;;http://x/\x1b\\ef\x1b]8;;\x1b\\", 2,
         "ab\x1b[1m\x1b[22m\x1b]8;;http://x/\x1b\\\x1b]8;;\x1b\\"},
        {"ControlCharactersAfterTheCutKept", "abc\td", 2, "ab\t"},
        {"ZeroCellsKeepsOnlyEscapes", "\x1b[31mab\x1b[0m", 0, "\x1b[31m\x1b[0m"},
        {"CombiningMarkStaysWithItsBase", "ae\xcc\x81" "b", 2, "ae\xcc\x81"},
        {"ZwjSequenceDroppedWhole",
         "x\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", 2, "x"},
        {"EmojiWithVs16DroppedWhole", "x\xe2\x9d\xa4\xef\xb8\x8f", 2, "x"},
        {"SpinnerLineCut", "\x1b[38;5;205m\xe2\xa3\xbe \x1b[0mInstalling eza", 6,
         "\x1b[38;5;205m\xe2\xa3\xbe \x1b[0mInst"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

struct escapeCase {
  const char* name;
  std::string text;
  size_t length;
  // Length alone cannot tell the endings apart: CsiPrivate and UnfinishedCsi both span their whole
  // 6 bytes, but only the first reached a final byte.
  bool finished;
  friend void PrintTo(const escapeCase& c, std::ostream* os) { *os << c.name; }
};

class measureEscapeTable : public ::testing::TestWithParam<escapeCase> {};

TEST_P(measureEscapeTable, MeasuresTheSequenceAtTheStart) {
  const escapeSpan e = measureEscape(GetParam().text);
  EXPECT_EQ(e.length, GetParam().length);
  EXPECT_EQ(e.finished, GetParam().finished);
}

// Every text starts with ESC, as measureEscape requires. The length includes the terminator when
// there is one: OscWithSt is 5 bytes plus the two of ESC \, giving 7, while
// OscCutShortByAnotherEscape stops at 5 and leaves the second ESC to start the next sequence.
INSTANTIATE_TEST_SUITE_P(
    Cases, measureEscapeTable,
    ::testing::ValuesIn(std::vector<escapeCase>{
        {"Csi", "\x1b[38;5;205mrest", 11, true},
        {"CsiPrivate", "\x1b[?25l", 6, true},
        {"UnfinishedCsi", "\x1b[38;5", 6, false},
        {"CsiCutShortByAControlByte", "\x1b[3\nx", 3, false},
        {"OscWithBel", "\x1b]0;t\arest", 6, true},
        {"OscWithSt", "\x1b]0;t\x1b\\rest", 7, true},
        {"UnfinishedOsc", "\x1b]0;title", 9, false},
        {"OscCutShortByAnotherEscape", "\x1b]0;t\x1b[1m", 5, false},
        {"DcsWithSt", "\x1bPq\x1b\\", 5, true},
        {"CharsetSelection", "\x1b(Brest", 3, true},
        {"TwoByteEscape", "\x1b" "7rest", 2, true},
        {"LoneEsc", "\x1b", 1, false},
        {"EscBeforeControlByte", "\x1b\n", 1, false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// The painter takes a line of fewer bytes than the terminal has columns as fitting without
// measuring it; that holds only while no character takes more cells than it has bytes (a
// cluster takes the cells of its widest character, so single characters decide it).
TEST(DisplayWidth, NoCharacterTakesMoreCellsThanItHasBytes) {
  int failures = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    utf8proc_uint8_t bytes[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), bytes);
    // The explicit length keeps U+0000 as a one-byte string; reading up to a terminator would make
    // it empty.
    const std::string s(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    const int cells = displayWidth(s);
    if (cells > static_cast<int>(s.size())) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << " takes " << cells
                    << " cells in " << s.size() << " bytes";
      // ADD_FAILURE does not end the test, so several offenders are listed in one run; stopping at
      // ten keeps a broad width change from flooding the log.
      if (++failures == 10) return;
    }
  }
  // A byte that is no character takes one cell.
  for (int b = 0x80; b <= 0xFF; ++b)
    EXPECT_LE(displayWidth(std::string(1, static_cast<char>(b))), 1) << b;
}

}  // namespace
}  // namespace term
