// Feeds terminal input to the key decoder as one read, a byte at a time, split in two at
// every point (inputs up to 32 bytes) and in chunks the input's last bytes choose, and
// checks that no byte is lost or invented, that no event is empty or nameless, that decode
// and decodeWithBytes agree, and that only an open paste carries state from read to read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "term/keys.h"

namespace {

constexpr std::string_view pasteEnd = "\x1b[201~";

// Two decoders fed the same reads: one through decodeWithBytes, one through decode.
class stream {
 public:
  explicit stream(std::string_view input) : input_(input) {}

  void read(std::string_view bytes) {
    const bool idle = joined_.size() == fed_.size();
    fed_ += bytes;
    std::vector<term::decodedInput> events = withBytes_.decodeWithBytes(bytes);
    const std::vector<term::Msg> msgs = plain_.decode(bytes);

    const size_t joinedBefore = joined_.size();
    std::vector<term::Msg> eventMsgs;
    for (const term::decodedInput& e : events) {
      checkEvent(e);
      joined_ += e.bytes;
      eventMsgs.push_back(e.msg);
    }
    const std::vector<std::string> names = term::messageNames(eventMsgs);
    const std::vector<std::string> plainNames = term::messageNames(msgs);
    fuzz::require(names == plainNames, "decode and decodeWithBytes disagree", input_);

    // With no paste open before it, a read decodes exactly as on a fresh decoder.
    if (idle) {
      term::keyDecoder fresh;
      fuzz::require(term::messageNames(fresh.decode(bytes)) == names,
                    "a read with no paste open decodes unlike it does on a fresh decoder", input_);
    }
    // The events' bytes continue the bytes read; those before joinedBefore were compared
    // after earlier reads. Whatever is still owed must be an open paste, which begins with
    // its marker.
    const size_t added = joined_.size() - joinedBefore;
    fuzz::require(joined_.size() <= fed_.size() &&
                      fed_.compare(joinedBefore, added, joined_, joinedBefore, added) == 0,
                  "the events' bytes are not the bytes read", input_);
    if (joined_.size() < fed_.size()) {
      fuzz::require(std::string_view(fed_).substr(joined_.size()).starts_with("\x1b[200~"),
                    "bytes held back that open no paste", input_);
    }
  }

  // Closes a paste that may still be open; afterwards every byte must have come out.
  void finish() {
    read(pasteEnd);
    fuzz::requireEqual(joined_, fed_, "the events' bytes joined differ from the input",
                       input_);
  }

 private:
  void checkEvent(const term::decodedInput& e) {
    fuzz::require(!e.bytes.empty(), "an event with no bytes", input_);
    if (const auto* k = std::any_cast<term::keyPressMsg>(&e.msg)) {
      fuzz::require(!k->name.empty(), "a key press with no name", input_);
      if (e.bytes.starts_with("\x1b[200~")) {
        fuzz::require(e.bytes.ends_with(pasteEnd) && e.bytes.size() >= 12 &&
                          k->name == "[" + e.bytes.substr(6, e.bytes.size() - 12) + "]",
                      "a paste not named by its text", input_);
      } else if (e.bytes[0] == '\x1b') {
        // A printable run may spell anything, but a name built from ESC has one alt+.
        fuzz::require(k->name.find("alt+alt+") == std::string::npos, "a doubled alt+",
                      input_);
      }
    } else if (const auto* u = std::any_cast<term::unknownInputMsg>(&e.msg)) {
      fuzz::requireEqual(u->bytes, e.bytes, "unknown input keeps other bytes than read",
                         input_);
    } else {
      fuzz::require(false, "an event that is neither a key press nor unknown input", input_);
    }
  }

  std::string_view input_;
  term::keyDecoder withBytes_;
  term::keyDecoder plain_;
  std::string fed_;
  std::string joined_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  {
    stream whole(input);
    whole.read(input);
    whole.finish();
  }
  {
    stream bytes(input);
    for (size_t i = 0; i < input.size(); ++i) bytes.read(input.substr(i, 1));
    bytes.finish();
  }
  if (input.size() <= 32) {
    for (size_t cut = 1; cut < input.size(); ++cut) {
      stream two(input);
      two.read(input.substr(0, cut));
      two.read(input.substr(cut));
      two.finish();
    }
  }
  {
    // Chunk lengths 1 to 16 from the input's last bytes, read backwards, so that mutating
    // the tail moves the split points while the front stays what the terminal sends.
    stream chunks(input);
    size_t pos = 0;
    size_t tail = input.size();
    while (pos < input.size()) {
      size_t len = 1;
      if (tail > 0) len = static_cast<unsigned char>(input[--tail]) % 16 + 1;
      chunks.read(input.substr(pos, len));
      pos += len;
    }
    chunks.finish();
  }
  return 0;
}
