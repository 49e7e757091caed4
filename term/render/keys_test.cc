/*
 * Feeds byte strings to a keyDecoder and compares the events that come out, mostly by the names
 * messageNames gives them. The table rows go through decodeOnce, which treats its input as one
 * read followed by the end of input. The later tests keep one decoder over several decode calls,
 * so that held sequences, open pastes, pauses and awaited answers carry over from read to read.
 * The property tests near the end fix no expected lists: they check that no byte is lost or
 * repeated, and that moving the read boundaries leaves the events the same, apart from cuts after
 * an ESC.
 */
#include "term/render/keys.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "term/render/keynames_test.h"

namespace term {
namespace {

using namespace std::string_literals;
using names = std::vector<std::string>;
using namespace std::chrono_literals;

// The moment of every read of one burst, as a terminal sends a paste: no pause between
// the reads ends an open paste.
const std::chrono::steady_clock::time_point kBurst{};

// The names of `bytes` read at once, followed by the end of input: a key cut off at the
// end is decoded as it stands.
names decodeOnce(const std::string& bytes) {
  // A new decoder for each call keeps held bytes and paste state from leaking between table rows.
  // The flush decides the rows that end mid-sequence: decode alone returns nothing for ESC [, and
  // the flush then turns it into alt+[.
  keyDecoder decoder;
  std::vector<decodedInput> events = decoder.decode(bytes, kBurst);
  for (decodedInput& e : decoder.flush()) events.push_back(std::move(e));
  return messageNames(events);
}

// One table row. The label becomes part of the test's name through caseName, so two labels of one
// suite must still differ after their punctuation is replaced: "esc [ at end" becomes esc___at_end
// and "esc O at end" becomes esc_O_at_end.
struct keyCase {
  std::string label;
  std::string input;
  names expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of keyCase. Without it a failing row would be printed as a dump of the struct's raw memory.
void PrintTo(const keyCase& c, std::ostream* os) { *os << c.label; }

// Works for any row type with a label member and serves both keyCase and pastePauseCase.
// GoogleTest accepts letters, digits and underscores in a parameter name, so "ctrl+c alone" is
// turned into ctrl_c_alone.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  // The cast is needed because isalnum is undefined for negative values, which a plain char above
  // 0x7f can be.
  for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The fixture has no state. Each instantiation adds rows under its own prefix, so labels have to
// be unique within one prefix and may repeat in another.
class KeyDecoderTable : public testing::TestWithParam<keyCase> {};

// Names alone are compared here; that the events also carry the right bytes is checked by
// expectBytesConserved and the split tests.
TEST_P(KeyDecoderTable, NamesEveryKeyOfOneRead) {
  EXPECT_EQ(decodeOnce(GetParam().input), GetParam().expected);
}

// The rows of the quit-key table first, then the rest of what a terminal sends.
INSTANTIATE_TEST_SUITE_P(QuitKeys, KeyDecoderTable, testing::Values(
    keyCase{"q alone", "q", {"q"}},
    keyCase{"q between control bytes", "\x03q\x03", {"ctrl+c", "q", "ctrl+c"}},
    keyCase{"q before enter", "q\r", {"q", "enter"}},
    keyCase{"q between spaces", " q ", {"space", "q", "space"}},
    keyCase{"q between sequences", "\x1b[Aq\x1bOB", {"up", "q", "down"}},
    keyCase{"q between unknown reports", "\x1b[Iq\x1b[O",
            {"unknown:1b5b49", "q", "unknown:1b5b4f"}},
    keyCase{"ctrl+c alone", "\x03", {"ctrl+c"}},
    keyCase{"ctrl+c inside text", "ab\x03" "cd", {"ab", "ctrl+c", "cd"}},
    keyCase{"ctrl+c after a sequence", "\x1b[A\x03", {"up", "ctrl+c"}},
    keyCase{"ctrl+c twice", "\x03\x03", {"ctrl+c", "ctrl+c"}},
    keyCase{"esc q", "\x1bq", {"alt+q"}},
    keyCase{"esc takes one character", "\x1bqq", {"alt+q", "q"}},
    keyCase{"esc ctrl+c", "\x1b\x03", {"alt+ctrl+c"}},
    keyCase{"esc covers only the next ctrl+c", "\x1b\x03\x03", {"alt+ctrl+c", "ctrl+c"}},
    keyCase{"capital Q", "Q", {"Q"}},
    keyCase{"two q", "qq", {"qq"}},
    keyCase{"mixed run", "qQq", {"qQq"}},
    keyCase{"words split at space", "hello world", {"hello", "space", "world"}},
    keyCase{"pasted q", "\x1b[200~q\x1b[201~", {"[q]"}},
    keyCase{"empty paste", "\x1b[200~\x1b[201~", {"[]"}},
    keyCase{"paste keeps controls and sequences", "\x1b[200~a\x03\x1b[A b\r\x1b[201~",
            {"[a\x03\x1b[A b\r]"}},
    keyCase{"paste between keys", "q\x1b[200~q\x1b[201~q", {"q", "[q]", "q"}},
    keyCase{"two pastes", "\x1b[200~a\x1b[201~\x1b[200~b\x1b[201~", {"[a]", "[b]"}},
    keyCase{"esc alone", "\x1b", {"esc"}}), caseName<keyCase>);

// ESC joins the one character or cursor or function key after it as alt. Before another lone ESC,
// a report, a paste or an invalid byte it is the esc key, and decoding starts again at the next
// byte: in ESC ESC q the first is esc and the second makes alt+q. ESC [ and ESC O with nothing
// usable after them are alt keys, but once a parameter has been read, as in ESC [ 1 ;, the whole
// cut-off piece is unknown input.
INSTANTIATE_TEST_SUITE_P(Escapes, KeyDecoderTable, testing::Values(
    keyCase{"esc esc", "\x1b\x1b", {"esc", "esc"}},
    keyCase{"esc esc q", "\x1b\x1bq", {"esc", "alt+q"}},
    keyCase{"esc esc ctrl+c", "\x1b\x1b\x03", {"esc", "alt+ctrl+c"}},
    keyCase{"esc esc esc", "\x1b\x1b\x1b", {"esc", "esc", "esc"}},
    keyCase{"esc before a cursor key", "\x1b\x1b[A", {"alt+up"}},
    keyCase{"esc before a report", "\x1b\x1b[I", {"esc", "unknown:1b5b49"}},
    keyCase{"esc before a paste", "\x1b\x1b[200~x\x1b[201~", {"esc", "[x]"}},
    keyCase{"esc space", "\x1b ", {"alt+space"}},
    keyCase{"esc tab", "\x1b\t", {"alt+tab"}},
    keyCase{"esc backspace", "\x1b\x7f", {"alt+backspace"}},
    keyCase{"esc nul", "\x1b\0"s, {"alt+ctrl+@"}},
    keyCase{"esc two-byte character", "\x1b" "éa", {"alt+é", "a"}},
    keyCase{"esc three-byte character", "\x1b" "日本", {"alt+日", "本"}},
    keyCase{"esc invalid byte", "\x1b\xff", {"esc", "unknown:ff"}},
    keyCase{"esc [ at end", "\x1b[", {"alt+["}},
    keyCase{"esc O at end", "\x1bO", {"alt+O"}},
    keyCase{"esc [ before a control", "\x1b[\x03", {"alt+[", "ctrl+c"}},
    keyCase{"esc O before a digit", "\x1bO5", {"alt+O", "5"}},
    keyCase{"cut-off CSI", "\x1b[1;", {"unknown:1b5b313b"}},
    keyCase{"CSI broken by a control", "\x1b[1;\x03", {"unknown:1b5b313b", "ctrl+c"}}),
    caseName<keyCase>);

// Byte 0x7f is backspace while 0x08 stays ctrl+h, and carriage return is enter while line feed
// stays ctrl+j. The NUL row needs the s suffix: a plain literal converted to std::string ends at
// its first NUL and would give the decoder no byte at all.
INSTANTIATE_TEST_SUITE_P(Controls, KeyDecoderTable, testing::Values(
    keyCase{"nul", "\0"s, {"ctrl+@"}},
    keyCase{"backspace", "\x7f", {"backspace"}},
    keyCase{"ctrl+h", "\x08", {"ctrl+h"}},
    keyCase{"tab", "\t", {"tab"}},
    keyCase{"line feed", "\n", {"ctrl+j"}},
    keyCase{"enter", "\r", {"enter"}},
    keyCase{"ctrl+z", "\x1a", {"ctrl+z"}},
    keyCase{"ctrl+backslash", "\x1c", {"ctrl+\\"}},
    keyCase{"ctrl+close bracket", "\x1d", {"ctrl+]"}},
    keyCase{"ctrl+caret", "\x1e", {"ctrl+^"}},
    keyCase{"ctrl+underscore", "\x1f", {"ctrl+_"}},
    keyCase{"space alone", " ", {"space"}},
    keyCase{"control ends a run", "ab\tcd", {"ab", "tab", "cd"}}), caseName<keyCase>);

// Several encodings must end in one name: home arrives as CSI H, SS3 H, CSI 1~ or CSI 7~, and f1
// as CSI P, SS3 P or CSI 11~. The tilde numbers of the function keys have gaps, 15 being f5 and 17
// f6, 21 f10 and 23 f11, so a name can't be computed by subtracting one constant.
INSTANTIATE_TEST_SUITE_P(CursorAndFunctionKeys, KeyDecoderTable, testing::Values(
    keyCase{"CSI arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
    keyCase{"SS3 arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {"up", "down", "right", "left"}},
    keyCase{"home and end", "\x1b[H\x1b[F\x1bOH\x1bOF", {"home", "end", "home", "end"}},
    keyCase{"tilde keys", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[7~\x1b[8~",
            {"home", "insert", "delete", "end", "pgup", "pgdown", "home", "end"}},
    keyCase{"SS3 f1-f4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {"f1", "f2", "f3", "f4"}},
    keyCase{"CSI f1-f4", "\x1b[P\x1b[Q\x1b[R\x1b[S", {"f1", "f2", "f3", "f4"}},
    keyCase{"tilde f1-f12",
            "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~"
            "\x1b[21~\x1b[23~\x1b[24~",
            {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"}},
    keyCase{"shift+tab", "\x1b[Z", {"shift+tab"}},
    keyCase{"alt cursor key", "\x1b\x1b[A", {"alt+up"}},
    keyCase{"alt SS3 key", "\x1b\x1bOP", {"alt+f1"}},
    keyCase{"alt tilde key", "\x1b\x1b[3~", {"alt+delete"}},
    keyCase{"sequence ends a run", "ab\x1b[Ccd", {"ab", "right", "cd"}},
    keyCase{"run after a sequence", "\x1b[Dqq", {"left", "qq"}}), caseName<keyCase>);

// The modifier parameter is 1 plus a bit sum of shift 1, alt 2, ctrl 4 and meta 8. So 6 is 1+4+1,
// ctrl+shift, and 16 is 1+15, all four. Names list them in the fixed order alt, ctrl, shift, meta,
// whatever the key. A leading ESC sets the same alt bit, which is why ESC before modifier 3 still
// gives a single alt.
INSTANTIATE_TEST_SUITE_P(Modifiers, KeyDecoderTable, testing::Values(
    keyCase{"no modifier", "\x1b[1;1A", {"up"}},
    keyCase{"shift", "\x1b[1;2A", {"shift+up"}},
    keyCase{"alt", "\x1b[1;3B", {"alt+down"}},
    keyCase{"ctrl", "\x1b[1;5A", {"ctrl+up"}},
    keyCase{"ctrl shift", "\x1b[1;6C", {"ctrl+shift+right"}},
    keyCase{"alt ctrl", "\x1b[1;7D", {"alt+ctrl+left"}},
    keyCase{"meta", "\x1b[1;9H", {"meta+home"}},
    keyCase{"all four", "\x1b[1;16F", {"alt+ctrl+shift+meta+end"}},
    keyCase{"modified tilde key", "\x1b[3;5~", {"ctrl+delete"}},
    keyCase{"modified function key", "\x1b[15;2~", {"shift+f5"}},
    keyCase{"modified f1", "\x1b[1;2P", {"shift+f1"}},
    keyCase{"esc before ctrl", "\x1b\x1b[1;5A", {"alt+ctrl+up"}},
    keyCase{"esc before alt keeps one alt", "\x1b\x1b[1;3A", {"alt+up"}}), caseName<keyCase>);

// A sequence that is well formed but no known key comes out whole, from its ESC to its final byte,
// as one event; otherwise its tail would be read as typed keys, and the q ending CSI 1$q would be
// a q press. An X10 mouse report has no final byte to look for: the three bytes after CSI M belong
// to it whatever they are, so in ESC [ M ESC [ A q the second ESC [ A is mouse data and just the q
// is a key.
INSTANTIATE_TEST_SUITE_P(UnknownInput, KeyDecoderTable, testing::Values(
    keyCase{"unknown tilde number", "\x1b[99~", {"unknown:1b5b39397e"}},
    keyCase{"stray paste end", "\x1b[201~", {"unknown:1b5b3230317e"}},
    keyCase{"modifier out of range", "\x1b[1;17A", {"unknown:1b5b313b313741"}},
    keyCase{"count instead of 1", "\x1b[2A", {"unknown:1b5b3241"}},
    keyCase{"three parameters", "\x1b[1;5;7A", {"unknown:1b5b313b353b3741"}},
    keyCase{"private parameters", "\x1b[?1u", {"unknown:1b5b3f3175"}},
    keyCase{"intermediate byte", "\x1b[1$q", {"unknown:1b5b312471"}},
    keyCase{"CSI with unknown final", "\x1b[q", {"unknown:1b5b71"}},
    keyCase{"unknown SS3", "\x1bOq", {"unknown:1b4f71"}},
    keyCase{"modifier on shift+tab", "\x1b[1;5Z", {"unknown:1b5b313b355a"}},
    keyCase{"focus in and out", "\x1b[I\x1b[O", {"unknown:1b5b49", "unknown:1b5b4f"}},
    keyCase{"X10 mouse", "\x1b[M !!q", {"unknown:1b5b4d202121", "q"}},
    keyCase{"X10 mouse with high bytes", "\x1b[M\xe0\xff\x80q", {"unknown:1b5b4de0ff80", "q"}},
    keyCase{"X10 mouse with ESC inside", "\x1b[M\x1b[Aq", {"unknown:1b5b4d1b5b41", "q"}},
    keyCase{"cut-off X10 mouse", "\x1b[M a", {"unknown:1b5b4d2061"}},
    keyCase{"SGR mouse press and release", "\x1b[<0;10;5M\x1b[<0;10;5m",
            {"unknown:1b5b3c303b31303b354d", "unknown:1b5b3c303b31303b356d"}},
    keyCase{"report between keys", "q\x1b[<35;1;1Mq",
            {"q", "unknown:1b5b3c33353b313b314d", "q"}}), caseName<keyCase>);

// Neighbouring bytes that form no character share one unknown event, which ends at the next valid
// character: ff fe before b gives unknown:fffe and then b. Forms that a lax decoder would accept
// are refused too: c0 af and e0 80 af would both be a slash, ed a0 80 the surrogate U+D800, and f4
// 90 80 80 the value U+110000.
INSTANTIATE_TEST_SUITE_P(Utf8, KeyDecoderTable, testing::Values(
    keyCase{"accented word", "héllo", {"héllo"}},
    keyCase{"wide characters", "日本", {"日本"}},
    keyCase{"four-byte character in a run", "a😀q", {"a😀q"}},
    keyCase{"space splits wide runs", "日本 語", {"日本", "space", "語"}},
    keyCase{"character before ctrl+c", "é\x03", {"é", "ctrl+c"}},
    keyCase{"invalid byte", "\xff", {"unknown:ff"}},
    keyCase{"invalid bytes grouped", "a\xff\xfe" "b", {"a", "unknown:fffe", "b"}},
    keyCase{"lead byte without continuation", "\xc3(", {"unknown:c3", "("}},
    keyCase{"stray continuation byte", "q\x80q", {"q", "unknown:80", "q"}},
    keyCase{"overlong two-byte form", "\xc0\xaf", {"unknown:c0af"}},
    keyCase{"overlong three-byte form", "\xe0\x80\xaf", {"unknown:e080af"}},
    keyCase{"surrogate", "\xed\xa0\x80", {"unknown:eda080"}},
    keyCase{"past U+10FFFF", "\xf4\x90\x80\x80", {"unknown:f4908080"}},
    keyCase{"character cut off by the read", "h\xc3", {"h", "unknown:c3"}}), caseName<keyCase>);

// Runs through codes 1 to 26 in three settings: alone, after ESC, and between two q keys, where
// the control must split the text.
TEST(KeyDecoder, EveryControlLetterIsCtrlAndAltCtrlWithEsc) {
  for (char c = 1; c <= 26; ++c) {
    std::string name;
    switch (c) {
      case 0x08: name = "ctrl+h"; break;
      case 0x09: name = "tab"; break;
      case 0x0D: name = "enter"; break;
      // Code 3 gives 'a' + 2, so ctrl+c, and code 10 gives ctrl+j. Tab and enter, 9 and 13, have
      // names of their own and must be caught by the cases above.
      default: name = "ctrl+" + std::string(1, static_cast<char>('a' + c - 1));
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(decodeOnce(std::string(1, c)), names{name});
    // The s suffix makes this string concatenation; adding a char to a plain literal would move a
    // pointer instead.
    EXPECT_EQ(decodeOnce("\x1b"s + c), names{"alt+" + name});
    // The outer parentheses are for the macro, which would otherwise split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(decodeOnce("q"s + c + "q"), (names{"q", name, "q"}));
  }
}

// The decoder does not hold a final ESC back, so the esc key is reported at once instead of
// waiting for another byte. The price is that ESC and q in separate reads are two keys, although
// the same two bytes in one read are alt+q.
TEST(KeyDecoder, EscAtTheEndOfAReadIsEscAndQInTheNextReadIsQ) {
  keyDecoder decoder;
  EXPECT_EQ(messageNames(decoder.decode("\x1b", kBurst)), names{"esc"});
  EXPECT_EQ(messageNames(decoder.decode("q", kBurst)), names{"q"});
}

TEST(KeyDecoder, PasteSpanningReadsComesOutOfTheReadThatEndsIt) {
  keyDecoder decoder;
  EXPECT_EQ(messageNames(decoder.decode("q\x1b[200~he", kBurst)), names{"q"});
  // Nothing comes out while the paste is open, and the 0x03 is kept as text instead of becoming
  // ctrl+c.
  EXPECT_EQ(messageNames(decoder.decode("l\x03l", kBurst)), names{});
  // This read does three things in turn: its o completes the paste, the q after the marker is a
  // key again, and the final ESC is the esc key.
  EXPECT_EQ(messageNames(decoder.decode("o\x1b[201~q\x1b", kBurst)),
            (names{"[hel\x03lo]", "q", "esc"}));
  // Once closed, nothing of the paste is left over.
  EXPECT_EQ(messageNames(decoder.decode("\x1b", kBurst)), names{"esc"});
}

// The q is alone in its read, which after a pause would end the paste. All three reads carry the
// same moment, so no time has passed and it stays pasted text.
TEST(KeyDecoder, PastedSingleQOverThreeReadsDoesNotQuit) {
  keyDecoder decoder;
  EXPECT_TRUE(decoder.decode("\x1b[200~", kBurst).empty());
  EXPECT_TRUE(decoder.decode("q", kBurst).empty());
  EXPECT_EQ(messageNames(decoder.decode("\x1b[201~", kBurst)), names{"[q]"});
}

TEST(KeyDecoder, PasteEndMarkerSplitAtAnyByteIsFound) {
  const std::string end = "\x1b[201~";
  // The marker has six bytes, so k runs from 1 to 5 and both reads get a part of it. At k = 1 the
  // first read ends in ESC, which inside an open paste must be held as a possible marker and not
  // reported as esc.
  for (size_t k = 1; k < end.size(); ++k) {
    SCOPED_TRACE(k);
    keyDecoder decoder;
    EXPECT_TRUE(decoder.decode("\x1b[200~ab" + end.substr(0, k), kBurst).empty());
    EXPECT_EQ(messageNames(decoder.decode(end.substr(k) + "q", kBurst)), (names{"[ab]", "q"}));
  }
}

TEST(KeyDecoder, PasteStartMarkerSplitAtAnyByteStillOpensThePaste) {
  const std::string start = "\x1b[200~";
  // Split after the ESC is the one cut that gives other keys: ESC last in a read is esc.
  for (size_t k = 2; k < start.size(); ++k) {
    SCOPED_TRACE(k);
    keyDecoder decoder;
    // append adds the first k bytes of the marker, so k = 2 reads x ESC [. The x must come out at
    // once; just the unfinished sequence is held.
    EXPECT_EQ(messageNames(decoder.decode(std::string("x").append(start, 0, k), kBurst)),
              names{"x"});
    EXPECT_EQ(decoder.holds(), keyDecoder::holding::sequence);
    // The rest of the marker changes the state from a held sequence to an open paste within this
    // call, so the q, the spaces and the 0x03 after it are already text.
    EXPECT_TRUE(decoder.decode(start.substr(k) + " q \x03", kBurst).empty());
    EXPECT_EQ(decoder.holds(), keyDecoder::holding::paste);
    EXPECT_EQ(messageNames(decoder.decode("\x1b[201~q", kBurst)), (names{"[ q \x03]", "q"}));
  }
}

// Each first part stops where the next byte still decides the meaning. The table rows with the
// same cut give unknown input or an alt key only because decodeOnce flushes; here a second read
// arrives instead and completes the key.
TEST(KeyDecoder, SequenceAndCharacterCutByTheReadAreFinishedByTheNext) {
  struct cut {
    std::string first, second;
    names expected;
  };
  // The byte pairs c3 a9 and triples e6 97 a5 are single UTF-8 characters cut in the middle. In
  // the last row ff can start no character and is given up at once, while c3 may be a lead byte
  // and is held.
  const cut cuts[] = {
      {"\x1b[1;", "5A", {"ctrl+up"}},
      {"\x1b[", "A", {"up"}},
      {"\x1bO", "P", {"f1"}},
      {"\x1b\x1b[", "3~", {"alt+delete"}},
      {"\x1b[M ", "!!q", {"unknown:1b5b4d202121", "q"}},
      {"h\xc3", "\xa9!", {"h", "\xc3\xa9!"}},
      {"\xe6\x97", "\xa5", {"\xe6\x97\xa5"}},
      {"\x1b\xc3", "\xa9", {"alt+\xc3\xa9"}},
      {"\xff\xc3", "\xa9", {"unknown:ff", "\xc3\xa9"}},
  };
  for (const cut& c : cuts) {
    SCOPED_TRACE(testing::PrintToString(c.first));
    keyDecoder decoder;
    std::vector<decodedInput> events = decoder.decode(c.first, kBurst);
    // A half-read character counts as a held sequence as well, not just an unfinished escape.
    EXPECT_EQ(decoder.holds(), keyDecoder::holding::sequence);
    for (decodedInput& e : decoder.decode(c.second, kBurst)) events.push_back(std::move(e));
    EXPECT_EQ(messageNames(events), c.expected);
    EXPECT_EQ(decoder.holds(), keyDecoder::holding::nothing);
  }
}

// After a flush the decoder must be as good as new: nothing held, no paste open, and a second
// flush empty.
TEST(KeyDecoder, FlushGivesUpWhatIsHeldAsTheEndOfInputWould) {
  keyDecoder decoder;
  EXPECT_TRUE(decoder.decode("\x1b[", kBurst).empty());
  EXPECT_EQ(messageNames(decoder.flush()), names{"alt+["});
  EXPECT_EQ(decoder.holds(), keyDecoder::holding::nothing);
  // A paste start that never ends: the flush ends the paste, and what is typed later
  // is keys again, so a q quits.
  EXPECT_TRUE(decoder.decode("\x1b[200~ab", kBurst).empty());
  // The last four bytes could be the start of the end marker, so the decoder can't yet tell
  // whether they are text. The flush settles it, and they become part of the paste.
  EXPECT_TRUE(decoder.decode("c\x1b[20", kBurst).empty());
  EXPECT_EQ(messageNames(decoder.flush()), names{"[abc\x1b[20]"});
  EXPECT_EQ(messageNames(decoder.decode("q", kBurst)), names{"q"});
  EXPECT_TRUE(decoder.flush().empty());
}

// Reads while a paste may be open, each at a moment after the first: a quit key alone in
// a read at least 100 ms after the paste's last byte ends the paste and is that key; what
// comes with the paste stays paste text.
struct timedRead {
  std::string bytes;
  // Counted from kBurst, not from the read before: reads at 80 ms and 160 ms are 80 ms apart.
  std::chrono::milliseconds at;
};

// The expected names are those returned by the decode calls alone, with no flush. A paste that is
// still open therefore shows as missing from them, and left tells it apart from a paste that was
// lost.
struct pastePauseCase {
  std::string label;
  std::vector<timedRead> reads;
  names expected;
  keyDecoder::holding left;
};

void PrintTo(const pastePauseCase& c, std::ostream* os) { *os << c.label; }

class PasteAndPause : public testing::TestWithParam<pastePauseCase> {};

TEST_P(PasteAndPause, QuitKeyAloneAfterAPauseEndsTheOpenPaste) {
  const pastePauseCase& c = GetParam();
  keyDecoder decoder;
  std::vector<decodedInput> events;
  std::string read;
  for (const timedRead& r : c.reads) {
    read += r.bytes;
    for (decodedInput& e : decoder.decode(r.bytes, kBurst + r.at)) events.push_back(std::move(e));
  }
  EXPECT_EQ(messageNames(events), c.expected);
  EXPECT_EQ(decoder.holds(), c.left);
  // Ended without its end marker, the paste still gives every byte it took back.
  if (c.left == keyDecoder::holding::nothing) {
    // The bytes can be compared just when nothing is held, since held bytes are in no event yet.
    // For a paste ended by a q the joined bytes are the start marker, the text and then the q.
    std::string joined;
    for (const decodedInput& e : events) joined += e.bytes;
    EXPECT_EQ(joined, read);
  }
}

constexpr auto kNothing = keyDecoder::holding::nothing;
constexpr auto kPaste = keyDecoder::holding::paste;

// The rows sit on both sides of the limit: 100 ms after abc a q is a key, 99 ms after it the q is
// text. The key must also be the whole read, so qq, q with enter and alt+q leave the paste open,
// as does a lone x. Once a pause has ended the paste, its late end marker has nothing to close and
// comes out as unknown input.
INSTANTIATE_TEST_SUITE_P(Cases, PasteAndPause, testing::Values(
    pastePauseCase{"q 300 ms after a stray start", {{"\x1b[200~", 0ms}, {"q", 300ms}},
                   {"[]", "q"}, kNothing},
    pastePauseCase{"q 900 ms after a stray start", {{"\x1b[200~", 0ms}, {"q", 900ms}},
                   {"[]", "q"}, kNothing},
    pastePauseCase{"ctrl+c every half second",
                   {{"\x1b[200~", 0ms}, {"\x03", 500ms}, {"\x03", 1000ms}},
                   {"[]", "ctrl+c", "ctrl+c"}, kNothing},
    pastePauseCase{"q exactly 100 ms after the text", {{"\x1b[200~abc", 0ms}, {"q", 100ms}},
                   {"[abc]", "q"}, kNothing},
    pastePauseCase{"start after a key, q later", {{"x\x1b[200~", 0ms}, {"q", 100ms}},
                   {"x", "[]", "q"}, kNothing},
    pastePauseCase{"held start of an end marker is text",
                   {{"\x1b[200~ab\x1b[20", 0ms}, {"q", 300ms}},
                   {"[ab\x1b[20]", "q"}, kNothing},
    pastePauseCase{"a late end marker is unknown input",
                   {{"\x1b[200~", 0ms}, {"q", 300ms}, {"\x1b[201~", 400ms}},
                   {"[]", "q", "unknown:1b5b3230317e"}, kNothing},
    pastePauseCase{"q 99 ms after the text",
                   {{"\x1b[200~abc", 0ms}, {"q", 99ms}, {"\x1b[201~", 120ms}},
                   {"[abcq]"}, kNothing},
    // The pause counts from the paste's last byte, not from its start.
    pastePauseCase{"reads in quick succession", {{"\x1b[200~", 0ms}, {"a", 80ms}, {"q", 160ms}},
                   {}, kPaste},
    pastePauseCase{"q in the read of the start", {{"\x1b[200~q", 0ms}}, {}, kPaste},
    pastePauseCase{"q with more text after a pause", {{"\x1b[200~", 0ms}, {"qq", 500ms}}, {},
                   kPaste},
    pastePauseCase{"q and enter after a pause", {{"\x1b[200~", 0ms}, {"q\r", 500ms}}, {}, kPaste},
    pastePauseCase{"another key alone after a pause", {{"\x1b[200~", 0ms}, {"x", 500ms}}, {},
                   kPaste},
    pastePauseCase{"alt+q after a pause", {{"\x1b[200~", 0ms}, {"\x1bq", 500ms}}, {}, kPaste},
    pastePauseCase{"closed paste, then q at once",
                   {{"\x1b[200~a\x1b[201~", 0ms}, {"q", 1ms}}, {"[a]", "q"}, kNothing},
    pastePauseCase{"no paste: q after q at once", {{"q", 0ms}, {"q", 1ms}}, {"q", "q"}, kNothing}),
    caseName<pastePauseCase>);

// Covers both ways a paste can end, by its marker and by a flush, since the limit and the count of
// dropped bytes must hold for each.
TEST(KeyDecoder, PasteKeepsAtMostTheLimitAndCountsTheRest) {
  const size_t limit = keyDecoder::kPasteLimit;
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "never closed");
    keyDecoder decoder;
    const std::string chunk(256, 'p');
    std::vector<decodedInput> events = decoder.decode("\x1b[200~", kBurst);
    size_t fed = 0;
    // fed ends at the first multiple of the chunk size that is at least three times the limit, so
    // the amount dropped has to be worked out from fed and not assumed to be twice the limit.
    for (; fed < 3 * limit; fed += chunk.size()) {
      for (decodedInput& e : decoder.decode(chunk, kBurst)) events.push_back(std::move(e));
    }
    EXPECT_TRUE(events.empty());
    std::vector<decodedInput> last =
        closed ? decoder.decode("\x1b[201~q", kBurst) : decoder.flush();
    // The closed case has one event more, the q after the marker. This has to be an ASSERT,
    // because the lines below index into the vector.
    ASSERT_EQ(last.size(), closed ? 2u : 1u);
    // any_cast to a value type returns a temporary copy; binding the reference to its member keeps
    // the whole copy alive to the end of the scope.
    const std::string& name = std::any_cast<keyPressMsg>(last[0].msg).name;
    EXPECT_EQ(name, "[" + std::string(limit, 'p') + "]");
    EXPECT_EQ(last[0].dropped, fed - limit);
    // The bytes are the six of the start marker, the text that was kept and, if it came, the six
    // of the end marker. Dropped text is counted but not stored, so the rule that events hold
    // every byte read ends at the paste limit.
    EXPECT_EQ(last[0].bytes.size(), 6 + limit + (closed ? 6 : 0));
    if (closed) {
      EXPECT_EQ(std::any_cast<keyPressMsg>(last[1].msg).name, "q");
    }
  }
}

TEST(KeyDecoder, PastedTextKeepsItsBytesAsRead) {
  keyDecoder decoder;
  decoder.decode("\x1b[200~\xff", kBurst);
  // The first ESC is text and the second begins the marker. A search that gave up on the marker at
  // the first ESC and skipped past the second would leave the paste open.
  auto msgs = decoder.decode("\x1b\x1b[201~", kBurst);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::any_cast<keyPressMsg>(msgs[0].msg).name, "[\xff\x1b]");
}

TEST(KeyDecoder, UnknownInputHoldsExactlyItsBytes) {
  keyDecoder decoder;
  auto msgs = decoder.decode("\x1b[<0;1;2Mq", kBurst);
  ASSERT_EQ(msgs.size(), 2u);
  // This form of any_cast throws if the message has another type, so the line checks the kind of
  // event as well as its bytes.
  EXPECT_EQ(std::any_cast<unknownInputMsg>(msgs[0].msg).bytes, "\x1b[<0;1;2M");
  EXPECT_EQ(std::any_cast<keyPressMsg>(msgs[1].msg).name, "q");
}

// Checks that the events of `reads`, decoded in turn by one decoder, hold every byte of
// the reads exactly once and in order.
void expectBytesConserved(const std::vector<std::string>& reads) {
  // ASSERT macros return from the enclosing function, which is why this helper returns void. A
  // failure ends the helper and not the test that called it.
  keyDecoder decoder;
  std::string input;
  std::string joined;
  for (const std::string& read : reads) {
    input += read;
    for (decodedInput& event : decoder.decode(read, kBurst)) {
      ASSERT_FALSE(event.bytes.empty());
      if (const auto* u = std::any_cast<unknownInputMsg>(&event.msg)) {
        EXPECT_EQ(u->bytes, event.bytes);
      }
      joined += event.bytes;
    }
  }
  // A read may end inside a sequence or a character. Without the flush those held bytes would be
  // missing from the joined string and a correct decoder would fail.
  for (decodedInput& event : decoder.flush()) joined += event.bytes;
  EXPECT_EQ(joined, input);
}

// Streams that mix every kind of input above; the last one is all of them in a row.
const std::vector<std::string> streams = {
    "q",
    "\x03q\x03 q \x1b[Aq\x1bOB\x1b[Iq",
    "\x1bq\x1b\x03\x1bqqQqq\x1b",
    "q\x1b[200~q\x1b[201~q\x1b[200~a\x03\x1b[A b\r\x1b[201~",
    "\x1b\x1b\x1b\x1b[A\x1b\x1b[I\x1b\x1b[200~x\x1b[201~\x1b \x1b\t\x1b\x7f\x1b\0"s,
    "\x1b" "é\x1b" "日本\x1b\xff\x1b[\x03\x1bO5\x1b[1;\x03",
    "\x1b[1;5A\x1b[3;5~\x1b[15;2~\x1b\x1b[1;5A\x1b[24~\x1bOP\x1b[Z",
    "\x1b[99~\x1b[1;17A\x1b[?1u\x1b[1$q\x1bOq\x1b[M !!q\x1b[M\xe0\xff\x80q\x1b[<0;10;5M",
    "héllo 日本 a😀q\xff\xfe" "b\xc3(\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80h\xc3",
};

TEST(KeyDecoderBytes, SplittingAtAnyByteBoundaryKeepsEveryByte) {
  std::string all;
  for (const std::string& s : streams) all += s;
  std::vector<std::string> inputs = streams;
  // The closing marker keeps a paste opened by a cut start from holding bytes back.
  inputs.push_back(all + "\x1b[201~");
  for (const std::string& input : inputs) {
    SCOPED_TRACE(testing::PrintToString(input));
    expectBytesConserved({input});
    for (size_t k = 1; k < input.size(); ++k) {
      SCOPED_TRACE(k);
      expectBytesConserved({input.substr(0, k), input.substr(k)});
    }
    // With one byte per read, each ESC is the last byte of its read and each sequence is put
    // together from the decoder's held state alone.
    std::vector<std::string> bytes;
    for (char c : input) bytes.emplace_back(1, c);
    expectBytesConserved(bytes);
  }
}

TEST(KeyDecoderBytes, RandomInputsSplitAtRandomKeepEveryByte) {
  // Fragments that sit near the decoder's decisions, so random mixes hit the edges.
  const std::vector<std::string> fragments = {
      "q", "Q", " ", "\x1b", "[", "O", "M", "<", "1", ";", "5", "A", "~", "I", "\x03",
      "\x7f", "\0"s, "\xff", "\xc3", "\xa9", "\xe6\x97\xa5", "\x1b[200~", "\x1b[201~",
      "\x1b[201", "\x1b[A", "\x1bOP"};
  // The fixed seed makes a failing round come back on the next run with the same standard library;
  // the distributions may draw other values with another one.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<size_t> count(1, 40);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    for (size_t n = count(rng); n > 0; --n) input += fragments[pick(rng)];
    input += "\x1b[201~";
    std::vector<std::string> reads;
    size_t pos = 0;
    while (pos < input.size()) {
      // The length is at least 1 and at most what remains, so no read is empty and the loop always
      // reaches the end of the input.
      size_t len = std::uniform_int_distribution<size_t>(1, input.size() - pos)(rng);
      reads.push_back(input.substr(pos, len));
      pos += len;
    }
    SCOPED_TRACE(testing::PrintToString(reads));
    expectBytesConserved(reads);
  }
}

// One event as the split property compares it: its name and its bytes.
using event = std::pair<std::string, std::string>;

// A printable run, or bytes that form no character: the two kinds of event whose extent
// is the read's, so a read boundary inside one splits it in two.
bool perReadRun(const decodedInput& e) {
  // Events that begin with ESC are sequences, pastes, alt keys or the esc key. The decoder holds
  // these together over a cut, so they must not be joined afterwards.
  if (e.bytes.empty() || e.bytes[0] == '\x1b') return false;
  if (std::any_cast<unknownInputMsg>(&e.msg) != nullptr) return true;
  const auto* k = std::any_cast<keyPressMsg>(&e.msg);
  // A printable run is named by its own text, which sets it apart from keys with given names such
  // as space or enter. The unsigned cast lets UTF-8 lead bytes, negative as plain char, pass the
  // comparison.
  return k != nullptr && k->name == e.bytes && static_cast<unsigned char>(e.bytes[0]) > 0x20 &&
         e.bytes[0] != 0x7f;
}

// Decodes `reads` in turn, then the end of input; adjacent per-read runs of one kind are
// joined. `loneEsc` is set when a read but the last ends in an ESC that is the esc key.
std::vector<event> eventsOf(const std::vector<std::string>& reads, bool& loneEsc) {
  keyDecoder decoder;
  std::vector<event> out;
  // These live outside the lambda so that joining works across reads: h at the end of one read and
  // i at the start of the next must become hi again, as in the whole read.
  bool lastWasRun = false, lastWasUnknown = false;
  loneEsc = false;
  auto add = [&](std::vector<decodedInput> events) {
    for (decodedInput& e : events) {
      bool run = perReadRun(e);
      bool unknown = std::any_cast<unknownInputMsg>(&e.msg) != nullptr;
      // Both runs must be of the same kind; text next to invalid bytes stays two events, as it
      // would be in a single read.
      if (run && lastWasRun && unknown == lastWasUnknown) {
        out.back().second += e.bytes;
        // The name is built again from the joined bytes, so unknown:ff and unknown:fe become
        // unknown:fffe. Wrapping both branches in Msg gives the conditional one common type.
        out.back().first = messageNames({unknown ? Msg(unknownInputMsg{out.back().second})
                                                 : Msg(keyPressMsg{out.back().second})})[0];
      } else {
        out.emplace_back(messageNames({e.msg})[0], e.bytes);
      }
      lastWasRun = run;
      lastWasUnknown = unknown;
    }
  };
  for (size_t i = 0; i < reads.size(); ++i) {
    std::vector<decodedInput> events = decoder.decode(reads[i], kBurst);
    // An event made of a single ESC is not enough: if the decoder still holds bytes, the read went
    // on after that ESC and did not end with it. The last read is left out because the whole input
    // ends there too.
    if (i + 1 < reads.size() && !events.empty() && events.back().bytes == "\x1b" &&
        decoder.holds() == keyDecoder::holding::nothing)
      loneEsc = true;
    add(std::move(events));
  }
  add(decoder.flush());
  return out;
}

// Keys, pastes with q and ctrl+c inside, alt keys, UTF-8; the last is all of them in a row.
const std::vector<std::string> splitInputs = [] {
  std::vector<std::string> v = {
      "q",
      "\x03q\x03 q \x1b[Aq\x1bOB\r",
      "\x1b[200~ q \x1b[201~",
      "\x1b[200~\x03q\x03\x1b[201~q\x03",
      "ab\x1b[200~x\x1b[A\x1b\x1b[201~\x1b[200~\x1b[201~",
      "\x1bq\x1b\x03\x1b" "\xc3\xa9\x1b" "\xe6\x97\xa5\x1b \x1b\x7f",
      "\x1b\x1bq\x1b\x1b\x03",
      "\x1b\x1b[A\x1b\x1b[1;5A\x1b\x1bOP\x1b\x1b[3~",
      "\x1b[1;5A\x1b[3;5~\x1b[15;2~\x1b[24~\x1bOP\x1b[Z",
      "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac a\xf0\x9f\x98\x80q\xff\xfe" "b\xc3(\xc0\xaf\xed\xa0\x80",
      "\x1b[M !!q\x1b[<0;10;5M\x1b[I\x1b[99~",
      "\x1b[200~\xe6\x97\xa5 q\x03\x1b[201~\xe6\x97\xa5q",
  };
  // The joined input also brings the end of one input up against the start of the next, and it is
  // long enough to be cut into two reads only.
  std::string all;
  for (const std::string& s : v) all += s;
  v.push_back(all);
  return v;
}();

TEST(KeyDecoderSplits, EverySplitGivesTheEventsOfTheWholeRead) {
  size_t checked = 0, escCuts = 0;
  for (const std::string& input : splitInputs) {
    SCOPED_TRACE(testing::PrintToString(input));
    bool loneEsc = false;
    // Built by the same function as the splits, so runs are joined in the same way on both sides
    // of the comparison.
    const std::vector<event> whole = eventsOf({input}, loneEsc);
    // Into two reads at every point, and, for the shorter inputs, into three at every
    // pair of points.
    const bool pairs = input.size() <= 64;
    for (size_t i = 1; i < input.size(); ++i) {
      // j equal to i means two reads, and a larger j puts a middle read between the cuts. An input
      // of 64 bytes gives 63 + 62 + ... + 1 = 2016 splits, and the number grows with the square of
      // the length, hence the bound on pairs.
      for (size_t j = i; j < (pairs ? input.size() : i + 1); ++j) {
        std::vector<std::string> reads = {input.substr(0, i)};
        if (j > i) reads.push_back(input.substr(i, j - i));
        reads.push_back(input.substr(j));
        std::vector<event> split = eventsOf(reads, loneEsc);
        if (loneEsc) {
          // The one exception: a read that ends in ESC ends with the esc key.
          ASSERT_TRUE(input[i - 1] == '\x1b' || input[j - 1] == '\x1b')
              << "cut at " << i << " and " << j;
          ++escCuts;
          continue;
        }
        ++checked;
        ASSERT_EQ(split, whole) << "cut at " << i << " and " << j;
      }
    }
  }
  // Keeps the exception from hollowing out the test: if the decoder reported esc at too many cuts,
  // most splits would be skipped and the rest could still pass.
  EXPECT_GT(checked, escCuts);
  std::printf("[ figure   ] %zu splits checked over %zu inputs, %zu cuts after an ESC left out\n",
              checked, splitInputs.size(), escCuts);
}

// Each byte takes two digits, so 0x01 is 01 and not 1. An empty Msg is neither a key nor unknown
// input and is shown as a question mark.
TEST(KeyDecoderNames, UnknownInputIsShownInLowerCaseHex) {
  EXPECT_EQ(messageNames({unknownInputMsg{"\x1b\xab\x01"}, keyPressMsg{"q"}, Msg{}}),
            (names{"unknown:1bab01", "q", "?"}));
}

// The answer to a position query, CSI row ; column R, is the key F3 with modifiers to some
// terminals: only an awaited answer is taken for one, whole, wherever the reads cut it.
TEST(KeyDecoder, AnAwaitedPositionAnswerIsTakenOutOfTheKeysAtAnyCut) {
  // The second sequence could be a position, row 1 and column 5, just as well as ctrl+f3, since 5
  // is 1 plus the ctrl bit. It shows that one expectReport call covers one answer and no more.
  const std::string input = "q\x1b[17;1Rq\x1b[1;5R";
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    // ESC last in a read is the esc key; the reader reads on when more bytes wait.
    if (cut > 0 && input[cut - 1] == '\x1b') continue;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    keyDecoder decoder;
    decoder.expectReport();
    std::vector<decodedInput> events = decoder.decode(input.substr(0, cut), kBurst);
    for (decodedInput& e : decoder.decode(input.substr(cut), kBurst)) events.push_back(std::move(e));
    for (decodedInput& e : decoder.flush()) events.push_back(std::move(e));
    std::vector<std::string> got;
    for (const decodedInput& e : events) {
      if (const auto* r = std::any_cast<cursorReportMsg>(&e.msg)) {
        got.push_back("report " + std::to_string(r->row) + ";" + std::to_string(r->column));
      } else if (const auto* k = std::any_cast<keyPressMsg>(&e.msg)) {
        got.push_back(k->name);
      } else {
        got.push_back("other");
      }
    }
    // Only one answer was awaited: the second sequence is the key again.
    EXPECT_EQ(got, (names{"q", "report 17;1", "q", "ctrl+f3"}));
  }
}

// The answer to a name query, DCS > | name ST, is alt+P and keys after it to a decoder that
// does not await it: an awaited one is taken out whole, wherever the reads cut it, and the
// answer to the position query asked after it ends the wait, as the name would have come
// first.
TEST(KeyDecoder, AnAwaitedNameAnswerIsTakenOutOfTheKeysAtAnyCut) {
  const std::string name = "\x1bP>|XTerm(379)\x1b\\";
  // The same name answer stands on both sides of the position answer. The first must be taken as
  // the name, and the second must not, as the wait is over by then.
  const std::string input = "q" + name + "q\x1b[17;1R" + name;
  const names want = {"q", "name XTerm(379)", "q", "report 17;1"};
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    if (cut > 0 && input[cut - 1] == '\x1b') continue;  // read on, as the reader does
    SCOPED_TRACE("cut at " + std::to_string(cut));
    keyDecoder decoder;
    // Both waits are set before any byte is decoded, in the order the queries are asked, because
    // the position answer is what ends the wait for the name.
    decoder.expectName();
    decoder.expectReport();
    std::vector<decodedInput> events = decoder.decode(input.substr(0, cut), kBurst);
    for (decodedInput& e : decoder.decode(input.substr(cut), kBurst))
      events.push_back(std::move(e));
    for (decodedInput& e : decoder.flush()) events.push_back(std::move(e));
    names got;
    std::string bytes;
    for (const decodedInput& e : events) {
      bytes += e.bytes;
      if (const auto* t = std::any_cast<terminalNameMsg>(&e.msg)) {
        got.push_back("name " + t->name);
      } else if (const auto* r = std::any_cast<cursorReportMsg>(&e.msg)) {
        got.push_back("report " + std::to_string(r->row) + ";" + std::to_string(r->column));
      } else {
        for (const std::string& n : messageNames({e.msg})) got.push_back(n);
      }
    }
    // After the position answer the name is keys again, split where the reads split it.
    ASSERT_GT(got.size(), want.size());
    EXPECT_EQ(names(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    // ESC P at the start of the second name is alt+P again. The ASSERT above guarantees that this
    // element exists.
    EXPECT_EQ(got[want.size()], "alt+P");
    for (size_t i = want.size(); i < got.size(); ++i) EXPECT_FALSE(got[i].starts_with("name "));
    // Bytes of the answers count too: a message taken out of the keys still carries what it was
    // read from.
    EXPECT_EQ(bytes, input);
  }
}

TEST(KeyDecoder, ANameAnswerLongerThanAnyTerminalGivesIsKeys) {
  const std::string answer = "\x1bP>|" + std::string(300, 'x') + "\x1b\\";
  keyDecoder decoder;
  decoder.expectName();
  names got;
  for (const decodedInput& e : decoder.decode(answer, kBurst)) {
    EXPECT_EQ(std::any_cast<terminalNameMsg>(&e.msg), nullptr);
    for (const std::string& n : messageNames({e.msg})) got.push_back(n);
  }
  // The loop above never flushes while decodeOnce does, so equality also shows that the decoder
  // holds nothing back once it has given up on the name.
  EXPECT_EQ(got, decodeOnce(answer));
}

TEST(KeyDecoder, WithNoAnswerAwaitedThePositionFormIsAKeyOrUnknownAsBefore) {
  EXPECT_EQ(decodeOnce("\x1b[1;5R"), names{"ctrl+f3"});
  keyDecoder decoder;
  // Row 17 is not the 1 that a modified key needs as its first parameter, so without an awaited
  // answer this is no key and has to be unknown input.
  std::vector<decodedInput> events = decoder.decode("\x1b[17;1R", kBurst);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(std::any_cast<unknownInputMsg>(&events[0].msg), nullptr);
}

}  // namespace
}  // namespace term
