#include "term/keys.h"

#include <algorithm>
#include <optional>

namespace term {

namespace {

constexpr char esc = '\x1b';
constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";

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
  while (i < s.size() && byteAt(s, i) >= 0x30 && byteAt(s, i) <= 0x3F) ++i;
  size_t paramsEnd = i;
  while (i < s.size() && byteAt(s, i) >= 0x20 && byteAt(s, i) <= 0x2F) ++i;
  if (i < s.size() && byteAt(s, i) >= 0x40 && byteAt(s, i) <= 0x7E) {
    std::optional<std::string> name;
    if (i == paramsEnd) name = csiKeyName(s.substr(2, i - 2), s[i]);
    return keyOrUnknown(i + 1, std::move(name));
  }
  // Cut off by the end of the read or by a byte that cannot continue it: what was read of
  // it is kept as unknown input rather than turned into printable text.
  if (i == 2) return {};
  return {seqKind::unknown, i, {}};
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

decodedInput pasted(std::string_view raw) {
  std::string_view text = raw.substr(pasteStart.size(), raw.size() - pasteStart.size() -
                                                           pasteEnd.size());
  // Appended piece by piece: g++ 12 takes the inlined insert of "[" + text for an
  // overlapping copy and warns (-Wrestrict) where nothing overlaps.
  std::string name;
  name.reserve(text.size() + 2);
  name += '[';
  name += text;
  name += ']';
  return key(raw, std::move(name));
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
    // The second ESC starts a report or a paste of its own; it must not be swallowed.
    if (seq.kind == seqKind::unknown) return key(s.substr(0, 1), "esc");
    return key(s.substr(0, 2), "alt+esc");
  }
  if (auto name = singleByteName(next)) return key(s.substr(0, 2), "alt+" + *name);
  char32_t cp = 0;
  size_t n = utf8Length(s.substr(1), cp);
  if (n > 0) return key(s.substr(0, 1 + n), "alt+" + std::string(s.substr(1, n)));
  return key(s.substr(0, 1), "esc");
}

// The event at the start of `s`, which is not empty and starts with no paste.
decodedInput nextEvent(std::string_view s) {
  if (s[0] == esc) return escapeEvent(s);
  if (auto name = singleByteName(byteAt(s, 0))) return key(s.substr(0, 1), *name);
  char32_t cp = 0;
  size_t i = 0;
  if (utf8Length(s, cp) == 0) {
    while (i < s.size() && utf8Length(s.substr(i), cp) == 0) ++i;
    return unknown(s.substr(0, i));
  }
  while (i < s.size()) {
    size_t n = utf8Length(s.substr(i), cp);
    if (n == 0 || !isPrintable(cp)) break;
    i += n;
  }
  return key(s.substr(0, i), std::string(s.substr(0, i)));
}

}  // namespace

std::vector<decodedInput> keyDecoder::decodeWithBytes(std::string_view bytes) {
  std::vector<decodedInput> out;
  size_t pos = 0;
  if (inPaste_) {
    // The end marker may have begun in an earlier read, so look a little way back.
    size_t before = paste_.size();
    size_t from = std::max(pasteStart.size(), before - std::min(before, pasteEnd.size() - 1));
    paste_.append(bytes);
    size_t end = paste_.find(pasteEnd, from);
    if (end == std::string::npos) return out;
    size_t stop = end + pasteEnd.size();
    out.push_back(pasted(std::string_view(paste_).substr(0, stop)));
    pos = stop - before;
    inPaste_ = false;
    paste_.clear();
  }
  while (pos < bytes.size()) {
    std::string_view rest = bytes.substr(pos);
    if (rest.starts_with(pasteStart)) {
      size_t end = rest.find(pasteEnd, pasteStart.size());
      if (end == std::string_view::npos) {
        inPaste_ = true;
        paste_.assign(rest);
        break;
      }
      size_t stop = end + pasteEnd.size();
      out.push_back(pasted(rest.substr(0, stop)));
      pos += stop;
      continue;
    }
    decodedInput event = nextEvent(rest);
    pos += event.bytes.size();
    out.push_back(std::move(event));
  }
  return out;
}

std::vector<Msg> keyDecoder::decode(std::string_view bytes) {
  std::vector<Msg> out;
  for (decodedInput& event : decodeWithBytes(bytes)) out.push_back(std::move(event.msg));
  return out;
}

std::vector<std::string> messageNames(const std::vector<Msg>& msgs) {
  static constexpr char hex[] = "0123456789abcdef";
  std::vector<std::string> out;
  for (const Msg& msg : msgs) {
    if (const auto* k = std::any_cast<keyPressMsg>(&msg)) {
      out.push_back(k->name);
    } else if (const auto* u = std::any_cast<unknownInputMsg>(&msg)) {
      std::string name = "unknown:";
      for (unsigned char c : u->bytes) {
        name += hex[c >> 4];
        name += hex[c & 0x0F];
      }
      out.push_back(std::move(name));
    } else {
      out.push_back("?");
    }
  }
  return out;
}

}  // namespace term
