/*
 * Splits text into views of its bytes, first into control pieces and the runs between them, then a
 * run into grapheme clusters with their widths. splitPieces is the one scanner; controlPieces and
 * printableText filter its result, so both agree on where a sequence ends. Pieces and clusters
 * point into the caller's text, which must outlive them, while the two filters return copies.
 */
#include "fuzz/pieces.h"

#include <utf8proc.h>

#include "term/render/width.h"

namespace fuzz {

namespace {

// Bytes taken by the control character at the start of `s`, or 0 when there is none.
size_t controlLength(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty.
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && s.size() > 1) {
    const auto c = static_cast<unsigned char>(s[1]);
    if (c >= 0x80 && c <= 0x9F) return 2;
  }
  return 0;
}

// One code point at the start of `s`: its length, and cp = -1 for a byte that is no UTF-8.
size_t decodeOne(std::string_view s, utf8proc_int32_t& cp) {
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                       static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) {
    cp = -1;
    return 1;
  }
  return static_cast<size_t>(n);
}

}  // namespace

std::vector<piece> splitPieces(std::string_view text) {
  std::vector<piece> out;
  size_t runStart = 0;
  size_t i = 0;
  auto flushRun = [&] {
    if (i > runStart) out.push_back({text.substr(runStart, i - runStart), false});
  };
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    size_t n = rest[0] == '\x1b' ? term::measureEscape(rest).length : controlLength(rest);
    if (n == 0) {
      ++i;
      continue;
    }
    // Must come before i moves, because flushRun takes i as the run's end: "ab", BEL, "c" gives
    // "ab", the BEL, then "c".
    flushRun();
    out.push_back({rest.substr(0, n), true});
    i += n;
    runStart = i;
  }
  flushRun();
  return out;
}

std::vector<std::string> controlPieces(std::string_view text) {
  std::vector<std::string> out;
  for (const piece& p : splitPieces(text))
    if (p.control) out.emplace_back(p.bytes);
  return out;
}

std::string printableText(std::string_view text) {
  std::string out;
  for (const piece& p : splitPieces(text))
    if (!p.control) out += p.bytes;
  return out;
}

std::vector<cluster> splitClusters(std::string_view run) {
  std::vector<cluster> out;
  size_t i = 0;
  while (i < run.size()) {
    utf8proc_int32_t cp;
    size_t end = i + decodeOne(run.substr(i), cp);
    if (cp >= 0) {
      // Fresh for each cluster and carried from pair to pair, since some breaks depend on more
      // than two neighbours, as with flags made of paired regional indicators.
      utf8proc_int32_t state = 0;
      utf8proc_int32_t prev = cp;
      while (end < run.size()) {
        utf8proc_int32_t next;
        const size_t m = decodeOne(run.substr(end), next);
        if (next < 0 || utf8proc_grapheme_break_stateful(prev, next, &state)) break;
        prev = next;
        end += m;
      }
    }
    const std::string_view bytes = run.substr(i, end - i);
    out.push_back({bytes, term::displayWidth(bytes)});
    i = end;
  }
  return out;
}

}  // namespace fuzz
