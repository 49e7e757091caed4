// Cuts random text (raw bytes, and the same bytes read as tokens: characters of every
// width, escape sequences, control characters) to widths around its own, and checks what
// a cut line must be: no wider than asked, every escape sequence and control character
// kept in order, only a tail of the printable text dropped and no more than needed, a
// text that fits unchanged, and a second cut changing nothing. Escape sequences must end
// where a terminal ends them: never past the ESC that starts the next one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/pieces.h"
#include "fuzz/tokens.h"
#include "term/render/width.h"

namespace {

void checkCut(std::string_view text, int cells, std::string_view input) {
  const int width = term::displayWidth(text);
  const std::string cut = term::cutToWidth(text, cells);
  const int cutWidth = term::displayWidth(cut);

  fuzz::require(cutWidth <= std::max(cells, 0), "the cut line is wider than the cells",
                input);
  if (width <= cells) fuzz::requireEqual(cut, text, "a text that fits was changed", input);
  fuzz::require(fuzz::controlPieces(cut) == fuzz::controlPieces(text),
                "the cut lost, added or reordered an escape sequence or control character",
                input);
  const std::string printable = fuzz::printableText(text);
  const std::string kept = fuzz::printableText(cut);
  fuzz::require(std::string_view(printable).starts_with(kept),
                "the cut keeps printable text that is no prefix of the line's", input);
  // A cluster is at most two cells wide, so a cut that stopped early left at most one free.
  if (width > cells && cells >= 0)
    fuzz::require(cutWidth >= cells - 1, "the cut dropped characters that fitted", input);
  fuzz::requireEqual(term::cutToWidth(cut, cells), cut, "cutting twice changed the cut",
                     input);
}

void checkText(std::string_view text, int cells, std::string_view input) {
  const int width = term::displayWidth(text);
  fuzz::require(width >= 0, "negative width", input);
  fuzz::require(width <= 2 * static_cast<int>(text.size()),
                "wider than two cells a byte", input);

  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') continue;
    const size_t n = term::measureEscape(text.substr(i)).length;
    fuzz::require(n >= 1 && n <= text.size() - i, "escape length out of the text", input);
    // A terminal starts a new sequence at every ESC, also inside another one; only the
    // string terminator ESC \ belongs to the sequence it ends.
    const std::string_view seq = text.substr(i, n);
    const size_t inner = seq.find('\x1b', 1);
    if (inner != std::string_view::npos &&
        !(inner + 2 == seq.size() && seq.ends_with("\x1b\\"))) {
      fuzz::require(false,
                    "an escape sequence swallows the ESC of the next one: \"" +
                        fuzz::quoted(seq) + "\"",
                    input);
    }
  }

  // Width is additive over a split between two pieces, as nothing joins across them.
  int sum = 0;
  for (const fuzz::piece& p : fuzz::splitPieces(text)) {
    sum += p.control ? 0 : term::displayWidth(p.bytes);
    fuzz::require(!p.control || term::displayWidth(p.bytes) == 0,
                  "an escape sequence or control character takes cells", input);
  }
  fuzz::require(sum == width, "the pieces' widths do not add up to the text's", input);

  checkCut(text, cells, input);
  if (text.size() <= 64) {
    for (int c = -1; c <= width + 1; ++c) checkCut(text, c, input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte is the width to cut to, -1 to 62; the rest is the text.
  const int cells = static_cast<unsigned char>(input[0]) % 64 - 1;
  const std::string_view raw = input.substr(1);
  checkText(raw, cells, input);
  checkText(fuzz::expandTokens(raw, fuzz::tokenSet::any), cells, input);
  return 0;
}
