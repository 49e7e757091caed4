#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "term/command.h"

namespace term {

/// One decoded input event together with the bytes it was decoded from; for a bracketed
/// paste the bytes include both markers and everything read in between.
struct decodedInput {
  Msg msg;
  std::string bytes;
};

/// Decodes terminal input into messages (keyPressMsg or unknownInputMsg).
///
/// Each read is decoded on its own: the only state carried from one read to the next is
/// an open bracketed paste. So ESC at the end of a read is "esc", a sequence cut off by
/// the end of a read is unknown input, and a character whose bytes are split over two
/// reads is unknown input on both sides.
///
/// Names: printable runs are named by their text ("q", "qq", "héllo"); control bytes
/// "ctrl+@", "ctrl+a" ... "ctrl+z" with 0x08 "ctrl+h", 0x09 "tab", 0x0D "enter", then
/// "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"; 0x7F "backspace"; space "space"; ESC alone
/// "esc"; cursor and editing keys "up", "down", "right", "left", "home", "end", "insert",
/// "delete", "pgup", "pgdown", "shift+tab"; function keys "f1" ... "f12". Modifier
/// parameters prefix the name in the order "alt+", "ctrl+", "shift+", "meta+"
/// ("CSI 1;5A" is "ctrl+up"). ESC in front of any of these, or of one printable
/// character, adds "alt+" ("alt+q", "alt+ctrl+c", "alt+up"); a name that already has
/// "alt+" keeps a single one. ESC ESC is "alt+esc", except that when the second ESC
/// begins an escape sequence the first is a lone "esc". Pastes are "[" + text + "]".
class keyDecoder {
 public:
  /// The messages of one read, in order. Pure apart from bracketed paste that spans reads.
  std::vector<Msg> decode(std::string_view bytes);

  /// The events of one read with their bytes, in order; a paste that spans reads comes
  /// out of the read that ends it, with all its bytes. Over a stream of reads the bytes of
  /// all events, joined, equal the bytes read, apart from a paste still open.
  std::vector<decodedInput> decodeWithBytes(std::string_view bytes);

 private:
  bool inPaste_ = false;
  // The open paste's bytes so far, start marker included.
  std::string paste_;
};

/// The names of `msgs` for tests and logs: a key press as its name, unknown input as
/// "unknown:" and its bytes in lower-case hex ("unknown:1b5b49"), anything else as "?".
std::vector<std::string> messageNames(const std::vector<Msg>& msgs);

}  // namespace term
