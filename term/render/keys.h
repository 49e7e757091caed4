#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "term/command.h"

namespace term {

/// One decoded input event together with the bytes it was decoded from; for a bracketed
/// paste the bytes are both markers and the pasted text kept in between.
struct decodedInput {
  Msg msg;
  std::string bytes;
  /// Bytes of a paste beyond what a paste keeps: counted, not stored. They belong after
  /// the kept text and before the end marker.
  size_t dropped = 0;
};

/// Decodes terminal input into messages (keyPressMsg or unknownInputMsg).
///
/// A read may end inside a key: an escape sequence or a character whose bytes go on in
/// the next read is held and decoded together with that read, and an open bracketed
/// paste stays open across reads, so where the reads split the input changes no event.
/// Two things do depend on the reads: a run of printable characters is one key press
/// per read (so that "q" alone in a read quits, and "qq" typed ahead does not), and ESC
/// as the last byte of a read is the esc key, as a terminal sends the Escape key alone.
///
/// A paste keeps at most `kPasteLimit` bytes of text; the rest is counted and dropped, so
/// a start marker whose end never comes cannot fill memory. What the decoder holds is
/// given up by `flush`, which the reader calls when no byte has come for a while.
///
/// A terminal sends a paste in one burst, so a quit key typed on its own after a pause was
/// not pasted: while a paste is open across reads, a read that holds nothing but q or 0x03
/// (ctrl+c) and comes at least 100 ms after the paste's last byte ends the paste (without
/// its end marker, as `flush` does) and is that key. Text that comes with the paste, in
/// the same read or in reads closer together, stays paste text, a lone q among it.
///
/// Names: printable runs are named by their text ("q", "qq", "héllo"); control bytes
/// "ctrl+@", "ctrl+a" ... "ctrl+z" with 0x08 "ctrl+h", 0x09 "tab", 0x0D "enter", then
/// "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"; 0x7F "backspace"; space "space"; ESC alone
/// "esc"; cursor and editing keys "up", "down", "right", "left", "home", "end", "insert",
/// "delete", "pgup", "pgdown", "shift+tab"; function keys "f1" ... "f12". Modifier
/// parameters prefix the name in the order "alt+", "ctrl+", "shift+", "meta+"
/// ("CSI 1;5A" is "ctrl+up"). ESC in front of any of these but esc, or of one printable
/// character, adds "alt+" ("alt+q", "alt+ctrl+c", "alt+up"); a name that already has
/// "alt+" keeps a single one. ESC ESC is "esc" followed by whatever the second ESC
/// begins, so ESC ESC q is "esc" and "alt+q". Pastes are "[" + text + "]". The answer to
/// an awaited cursor position query is a cursorReportMsg (see `expectReport`), that to an
/// awaited name query a terminalNameMsg (see `expectName`).
class keyDecoder {
 public:
  /// The most text one paste keeps.
  static constexpr size_t kPasteLimit = size_t{1} << 20;

  /// What the decoder holds between reads.
  enum class holding { nothing, sequence, paste };

  /// The events of one read with their bytes, in order; an event that spans reads comes
  /// out of the read that completes it, with all its bytes. Over a stream of reads the
  /// bytes of all events joined, with the dropped paste bytes, are the bytes read, apart
  /// from what is still held. `readAt` is when the read returned, which only the end of an
  /// open paste by a quit key looks at.
  std::vector<decodedInput> decode(std::string_view bytes,
                                   std::chrono::steady_clock::time_point readAt);

  /// Gives up what is held, as if the input had ended: a held sequence or character is
  /// decoded as it stands, an open paste ends with the text it has.
  std::vector<decodedInput> flush();

  /// What is held now.
  holding holds() const;

  /// Counts one more cursor position query whose answer has not come: while one is
  /// awaited, CSI row ; column R is that answer (a cursorReportMsg), and not the key
  /// F3 with modifiers that some terminals send as the same bytes.
  void expectReport() { ++reportsAwaited_; }

  /// Awaits the answer to one query of the terminal's name (CSI > 0 q): DCS > | name ST
  /// is then a terminalNameMsg, and not the key alt+P and the keys after it. A terminal
  /// answers in order, so once the answer to a position query asked after it has come,
  /// no name will: the wait ends there too.
  void expectName() { nameAwaited_ = true; }

 private:
  void decodeInto(std::string_view data, bool atEnd, std::vector<decodedInput>& out);
  size_t pasteInto(std::string_view data, std::vector<decodedInput>& out);
  void keepPasted(std::string_view text);
  void endPaste(std::vector<decodedInput>& out, bool withEndMarker);
  void giveUpPaste(std::vector<decodedInput>& out);

  // The start of a key cut off by the end of the last read.
  std::string held_;
  bool inPaste_ = false;
  // The open paste's start marker and the text kept so far.
  std::string paste_;
  // The open paste's last bytes, not yet kept: they may be the start of its end marker.
  std::string pasteTail_;
  size_t pasteDropped_ = 0;
  // When the read that brought the open paste's last byte returned.
  std::chrono::steady_clock::time_point pasteAt_;
  // Cursor position queries not answered yet.
  int reportsAwaited_ = 0;
  // A query of the terminal's name not answered yet.
  bool nameAwaited_ = false;
};

}  // namespace term
