#include "term/render/keys.h"

#include <algorithm>
#include <optional>

namespace term {

namespace {

constexpr char esc = '\x1b';
constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";
// Reads of one paste come closer together than this; a key typed by hand comes later.
constexpr std::chrono::milliseconds kPastePause{100};

// A read of nothing but a key that quits the screen: q, or ctrl+c, which raw mode
// delivers as the byte 0x03 instead of a signal.
bool quitKeyAlone(std::string_view bytes) { return bytes == "q" || bytes == "\x03"; }

unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the well-formed UTF-8 character at the start of `s`, or 0. Overlong forms,
// surrogates and code points past U+10FFFF are not characters a terminal sends.
size_t utf8Length(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  unsigned char b = byteAt(s, 0);
  size_t n;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    unsigned char c = byteAt(s, i);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isPrintable(char32_t cp) { return cp > 0x20 && cp != 0x7F; }

// The name of a one-byte key other than ESC, or nothing for a printable or high byte.
std::optional<std::string> singleByteName(unsigned char c) {
  switch (c) {
    case 0x00: return "ctrl+@";
    case 0x08: return "ctrl+h";  // not "backspace": terminals send 0x7F for that key
    case 0x09: return "tab";
    case 0x0D: return "enter";
    case 0x1C: return "ctrl+\\";
    case 0x1D: return "ctrl+]";
    case 0x1E: return "ctrl+^";
    case 0x1F: return "ctrl+_";
    case 0x20: return "space";
    case 0x7F: return "backspace";
    default: break;
  }
  if (c >= 0x01 && c <= 0x1A) return "ctrl+" + std::string(1, static_cast<char>('a' + c - 1));
  return std::nullopt;
}

// The numbers of a parameter string such as "1;5", or nothing if it holds anything else.
std::optional<std::vector<int>> numbers(std::string_view params) {
  std::vector<int> out;
  if (params.empty()) return out;
  int value = 0;
  size_t digits = 0;
  for (size_t i = 0; i <= params.size(); ++i) {
    if (i == params.size() || params[i] == ';') {
      if (digits == 0) return std::nullopt;
      out.push_back(value);
      value = 0;
      digits = 0;
    } else if (params[i] >= '0' && params[i] <= '9') {
      if (++digits > 4) return std::nullopt;  // no key number is that long
      value = value * 10 + (params[i] - '0');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// xterm sends 1 + a bit mask of shift (1), alt (2), ctrl (4) and meta (8).
std::optional<std::string> modifierPrefix(int param) {
  if (param < 1 || param > 16) return std::nullopt;
  int bits = param - 1;
  std::string out;
  if (bits & 2) out += "alt+";
  if (bits & 4) out += "ctrl+";
  if (bits & 1) out += "shift+";
  if (bits & 8) out += "meta+";
  return out;
}

std::optional<std::string> letterKey(char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return std::nullopt;
  }
}

std::optional<std::string> tildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";  // 7 and 8 are the rxvt forms
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return std::nullopt;
  }
}

std::optional<std::string> csiKeyName(std::string_view params, char final) {
  auto nums = numbers(params);
  if (!nums) return std::nullopt;
  if (final == 'Z') {
    if (nums->empty()) return "shift+tab";
    return std::nullopt;
  }
  if (final == '~') {
    if (nums->empty() || nums->size() > 2) return std::nullopt;
    auto key = tildeKey((*nums)[0]);
    if (!key) return std::nullopt;
    if (nums->size() == 1) return key;
    auto prefix = modifierPrefix((*nums)[1]);
    if (!prefix) return std::nullopt;
    return *prefix + *key;
  }
  auto key = letterKey(final);
  if (!key) return std::nullopt;
  if (nums->empty()) return key;
  if (nums->size() != 2 || (*nums)[0] != 1) return std::nullopt;
  auto prefix = modifierPrefix((*nums)[1]);
  if (!prefix) return std::nullopt;
  return *prefix + *key;
}

enum class seqKind { none, key, unknown };

struct sequence {
  seqKind kind = seqKind::none;
  size_t len = 0;
  std::string name;
};

sequence keyOrUnknown(size_t len, std::optional<std::string> name) {
  if (name) return {seqKind::key, len, std::move(*name)};
  return {seqKind::unknown, len, {}};
}

// A sequence that runs longer than this is no key a terminal sends: it ends here as
// unknown input, which also bounds what a read may leave held for the next one.
constexpr size_t kMaxSequence = 64;

// The CSI or SS3 sequence at the start of `s` (which starts with ESC). `none` means the
// bytes begin no sequence at all, so ESC and the next byte are taken as alt+ that byte.
sequence scanSequence(std::string_view s) {
  if (s.size() < 3) return {};
  if (s[1] == 'O') {
    unsigned char f = byteAt(s, 2);
    if (f < 0x40 || f > 0x7E) return {};
    return keyOrUnknown(3, letterKey(s[2]));
  }
  if (s[1] != '[') return {};
  // The X10 mouse report's three bytes may be anything, so they cannot be parsed as CSI.
  if (s[2] == 'M') return {seqKind::unknown, std::min<size_t>(s.size(), 6), {}};
  size_t i = 2;
  const size_t stop = std::min(s.size(), kMaxSequence);
  while (i < stop && byteAt(s, i) >= 0x30 && byteAt(s, i) <= 0x3F) ++i;
  size_t paramsEnd = i;
  while (i < stop && byteAt(s, i) >= 0x20 && byteAt(s, i) <= 0x2F) ++i;
  if (i < stop && byteAt(s, i) >= 0x40 && byteAt(s, i) <= 0x7E) {
    std::optional<std::string> name;
    if (i == paramsEnd) name = csiKeyName(s.substr(2, i - 2), s[i]);
    return keyOrUnknown(i + 1, std::move(name));
  }
  // Cut off by the end of the read, by a byte that cannot continue it or by its length:
  // what was read of it is kept as unknown input rather than turned into printable text.
  if (i == 2) return {};
  return {seqKind::unknown, i, {}};
}

// True when `s` is the start of a character that the end of the read has cut off: a
// valid lead byte and valid continuation bytes, but too few of them.
bool cutCharacter(std::string_view s) {
  if (s.empty()) return false;
  unsigned char b = byteAt(s, 0);
  size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (n == 0 || s.size() >= n) return false;
  for (size_t i = 1; i < s.size(); ++i)
    if ((byteAt(s, i) & 0xC0) != 0x80) return false;
  // The second byte narrows what may follow some lead bytes (no overlong forms, no
  // surrogates, nothing past U+10FFFF): a prefix that can never complete is not held.
  if (s.size() >= 2) {
    unsigned char c = byteAt(s, 1);
    if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) ||
        (b == 0xF4 && c > 0x8F))
      return false;
  }
  return true;
}

// True when `s`, the rest of a read, is the start of a key that goes on in the next read:
// an escape sequence without its final byte, an X10 mouse report without its three
// bytes, ESC in front of either, or a character cut off. ESC alone is not: at the end of
// a read it is the esc key.
bool cutKey(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] != esc) return cutCharacter(s);
  if (s.size() == 1) return false;
  unsigned char next = byteAt(s, 1);
  if (next == esc) return s.size() > 2 && (s[2] == '[' || s[2] == 'O') && cutKey(s.substr(1));
  if (next == 'O') return s.size() == 2;
  if (next != '[') return cutCharacter(s.substr(1));
  if (s.size() == 2) return true;
  if (s[2] == 'M') return s.size() < 6;
  size_t i = 2;
  const size_t stop = std::min(s.size(), kMaxSequence);
  while (i < stop && byteAt(s, i) >= 0x20 && byteAt(s, i) <= 0x3F) ++i;
  return i == s.size() && i < kMaxSequence;
}

std::string withAlt(const std::string& name) {
  if (name.starts_with("alt+")) return name;
  return "alt+" + name;
}

decodedInput key(std::string_view bytes, std::string name) {
  return {keyPressMsg{std::move(name)}, std::string(bytes)};
}

decodedInput unknown(std::string_view bytes) {
  return {unknownInputMsg{std::string(bytes)}, std::string(bytes)};
}

// The event at the start of `s`, which starts with ESC and is no paste.
decodedInput escapeEvent(std::string_view s) {
  if (s.size() == 1) return key(s, "esc");
  unsigned char next = byteAt(s, 1);
  if (next == '[' || next == 'O') {
    sequence seq = scanSequence(s);
    if (seq.kind == seqKind::key) return key(s.substr(0, seq.len), seq.name);
    if (seq.kind == seqKind::unknown) return unknown(s.substr(0, seq.len));
    return key(s.substr(0, 2), std::string("alt+") + s[1]);
  }
  if (next == esc) {
    sequence seq = scanSequence(s.substr(1));
    if (seq.kind == seqKind::key) return key(s.substr(0, seq.len + 1), withAlt(seq.name));
    // ESC is not one of the bytes that are keys with ESC in front: the first ESC is esc,
    // and the second begins a key of its own (a report, a paste, alt+q).
    return key(s.substr(0, 1), "esc");
  }
  if (auto name = singleByteName(next)) return key(s.substr(0, 2), "alt+" + *name);
  char32_t cp = 0;
  size_t n = utf8Length(s.substr(1), cp);
  if (n > 0) return key(s.substr(0, 1 + n), "alt+" + std::string(s.substr(1, n)));
  return key(s.substr(0, 1), "esc");
}

// The event at the start of `s`, which is not empty and starts with no paste. With
// `holdAtEnd` a run of bytes that are no character stops before one cut off by the end.
decodedInput nextEvent(std::string_view s, bool holdAtEnd) {
  if (s[0] == esc) return escapeEvent(s);
  if (auto name = singleByteName(byteAt(s, 0))) return key(s.substr(0, 1), *name);
  char32_t cp = 0;
  size_t i = 0;
  if (utf8Length(s, cp) == 0) {
    ++i;
    while (i < s.size() && utf8Length(s.substr(i), cp) == 0 &&
           !(holdAtEnd && cutCharacter(s.substr(i))))
      ++i;
    return unknown(s.substr(0, i));
  }
  while (i < s.size()) {
    size_t n = utf8Length(s.substr(i), cp);
    if (n == 0 || !isPrintable(cp)) break;
    i += n;
  }
  return key(s.substr(0, i), std::string(s.substr(0, i)));
}

// CSI row ; column R, the answer to a cursor position query.
std::optional<cursorReportMsg> cursorReport(std::string_view bytes) {
  if (bytes.size() < 6 || !bytes.starts_with("\x1b[") || bytes.back() != 'R') return std::nullopt;
  auto nums = numbers(bytes.substr(2, bytes.size() - 3));
  if (!nums || nums->size() != 2 || (*nums)[0] < 1 || (*nums)[1] < 1) return std::nullopt;
  return cursorReportMsg{(*nums)[0], (*nums)[1]};
}

}  // namespace

void keyDecoder::keepPasted(std::string_view text) {
  size_t room = kPasteLimit + pasteStart.size() - paste_.size();
  size_t keep = std::min(room, text.size());
  paste_.append(text.substr(0, keep));
  pasteDropped_ += text.size() - keep;
}

void keyDecoder::endPaste(std::vector<decodedInput>& out, bool withEndMarker) {
  // Appended piece by piece: "[" + substr + "]" trips a false -Wrestrict of g++ 12 at -O3.
  std::string name;
  name.reserve(paste_.size() - pasteStart.size() + 2);
  name += '[';
  name.append(paste_, pasteStart.size());
  name += ']';
  if (withEndMarker) paste_ += pasteEnd;
  out.push_back({keyPressMsg{std::move(name)}, std::move(paste_), pasteDropped_});
  inPaste_ = false;
  paste_.clear();
  pasteTail_.clear();
  pasteDropped_ = 0;
}

// Takes the bytes of an open paste from the start of `data`; returns how many it took.
size_t keyDecoder::pasteInto(std::string_view data, std::vector<decodedInput>& out) {
  // The end marker may have begun in the bytes held back from the last read.
  std::string window = pasteTail_;
  window.append(data);
  size_t end = window.find(pasteEnd);
  if (end != std::string::npos) {
    keepPasted(std::string_view(window).substr(0, end));
    endPaste(out, true);
    return end + pasteEnd.size() - (window.size() - data.size());
  }
  size_t hold = std::min(window.size(), pasteEnd.size() - 1);
  keepPasted(std::string_view(window).substr(0, window.size() - hold));
  pasteTail_ = window.substr(window.size() - hold);
  return data.size();
}

// The answer to a name query: DCS > | name ST. A name longer than any terminal gives is
// no answer, and its bytes are keys.
constexpr std::string_view nameStart = "\x1bP>|";
constexpr std::string_view stringEnd = "\x1b\\";
constexpr size_t kMaxNameAnswer = 256;

// Whether `s` begins with the start of a name answer, or with as much of it as `s` holds.
bool startsNameAnswer(std::string_view s) {
  const size_t n = std::min(s.size(), nameStart.size());
  return n > 1 && s.substr(0, n) == nameStart.substr(0, n);
}

void keyDecoder::decodeInto(std::string_view data, bool atEnd, std::vector<decodedInput>& out) {
  size_t pos = 0;
  if (inPaste_) pos = pasteInto(data, out);
  while (pos < data.size()) {
    std::string_view rest = data.substr(pos);
    if (rest.starts_with(pasteStart)) {
      inPaste_ = true;
      paste_.assign(pasteStart);
      pos += pasteStart.size();
      pos += pasteInto(data.substr(pos), out);
      continue;
    }
    if (nameAwaited_ && startsNameAnswer(rest)) {
      const size_t end = rest.find(stringEnd, nameStart.size());
      const bool whole = rest.size() >= nameStart.size() && end != std::string_view::npos &&
                         end + stringEnd.size() <= kMaxNameAnswer;
      if (whole) {
        nameAwaited_ = false;
        const size_t size = end + stringEnd.size();
        std::string name(rest.substr(nameStart.size(), end - nameStart.size()));
        out.push_back({terminalNameMsg{std::move(name)}, std::string(rest.substr(0, size))});
        pos += size;
        continue;
      }
      // Its start, cut off by the end of the read: the rest comes in the next.
      if (!atEnd && end == std::string_view::npos && rest.size() < kMaxNameAnswer) {
        held_.assign(rest);
        return;
      }
    }
    if (!atEnd && cutKey(rest)) {
      held_.assign(rest);
      return;
    }
    decodedInput event = nextEvent(rest, !atEnd);
    pos += event.bytes.size();
    if (reportsAwaited_ > 0) {
      if (auto report = cursorReport(event.bytes)) {
        --reportsAwaited_;
        nameAwaited_ = false;
        event.msg = *report;
      }
    }
    out.push_back(std::move(event));
  }
}

void keyDecoder::giveUpPaste(std::vector<decodedInput>& out) {
  keepPasted(pasteTail_);
  endPaste(out, false);
}

std::vector<decodedInput> keyDecoder::decode(std::string_view bytes,
                                             std::chrono::steady_clock::time_point readAt) {
  std::vector<decodedInput> out;
  // A paste whose end marker was lost (a detach or a dropped connection mid-paste) would
  // otherwise take in every key until a second passes without one.
  if (inPaste_ && quitKeyAlone(bytes) && readAt - pasteAt_ >= kPastePause) giveUpPaste(out);
  if (held_.empty()) {
    decodeInto(bytes, false, out);
  } else {
    std::string data = std::move(held_);
    held_.clear();
    data.append(bytes);
    decodeInto(data, false, out);
  }
  // Still open after the read: its last bytes came in it.
  if (inPaste_) pasteAt_ = readAt;
  return out;
}

std::vector<decodedInput> keyDecoder::flush() {
  std::vector<decodedInput> out;
  std::string data = std::move(held_);
  held_.clear();
  decodeInto(data, true, out);
  if (inPaste_) giveUpPaste(out);
  return out;
}

keyDecoder::holding keyDecoder::holds() const {
  if (inPaste_) return holding::paste;
  return held_.empty() ? holding::nothing : holding::sequence;
}

}  // namespace term
