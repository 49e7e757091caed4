// Feeds terminal input to the key decoder as one read, a byte at a time, split in two at
// every point (inputs up to 32 bytes) and in chunks the input's last bytes choose, and
// checks that no byte is lost or invented, that no event is empty or nameless, that only
// an open paste or a key cut off by the read carries
// state from read to read, and that a split anywhere but right after an ESC gives the
// events of the whole read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "term/render/keynames_test.h"
#include "term/render/keys.h"

namespace {

constexpr std::string_view pasteStart = "\x1b[200~";
constexpr std::string_view pasteEnd = "\x1b[201~";

using event = std::pair<std::string, std::string>;  // name, bytes

// Every read of an input at one moment, as one burst: no pause ends an open paste, so the
// reads split the input without changing its events.
const std::chrono::steady_clock::time_point kBurst{};

// A printable run, or bytes that form no character: the events whose extent is a read's,
// so that a read boundary inside one makes two of it.
bool isUnknown(const term::decodedInput& e) {
  return std::any_cast<term::unknownInputMsg>(&e.msg) != nullptr;
}

bool perReadRun(const term::decodedInput& e, const std::string& name) {
  if (e.bytes.empty() || e.bytes[0] == '\x1b') return false;
  if (isUnknown(e)) return true;
  return name == e.bytes && static_cast<unsigned char>(e.bytes[0]) > 0x20 &&
         e.bytes[0] != 0x7f;
}

// One decoder fed the reads of an input, with what its events said so far.
class stream {
 public:
  explicit stream(std::string_view input) : input_(input) {}

  void read(std::string_view bytes) {
    const bool idle = decoder_.holds() == term::keyDecoder::holding::nothing;
    fed_ += bytes;
    std::vector<term::decodedInput> events = decoder_.decode(bytes, kBurst);
    const std::vector<std::string> names = take(events);
    // ESC last in the whole input is esc whichever way it is read.
    if (fed_.size() < input_.size() && !events.empty() && events.back().bytes == "\x1b" &&
        decoder_.holds() == term::keyDecoder::holding::nothing)
      escLast_ = true;

    // With nothing held before it, a read decodes exactly as on a fresh decoder.
    if (idle) {
      term::keyDecoder fresh;
      fuzz::require(term::messageNames(fresh.decode(bytes, kBurst)) == names,
                    "a read with nothing held decodes unlike it does on a fresh decoder",
                    input_);
    }
    // Whatever is still owed is an open paste, which begins with its marker, or the short
    // start of a key cut off by the read.
    if (joined_.size() + dropped_ < fed_.size()) {
      std::string_view owed = std::string_view(fed_).substr(joined_.size() + dropped_);
      switch (decoder_.holds()) {
        case term::keyDecoder::holding::paste:
          fuzz::require(owed.starts_with(pasteStart), "a paste held that has no start marker",
                        input_);
          break;
        case term::keyDecoder::holding::sequence:
          fuzz::require(owed.size() <= 64, "a long key held back", input_);
          break;
        case term::keyDecoder::holding::nothing:
          fuzz::require(false, "bytes held back with nothing held", input_);
      }
    }
  }

  // The end of input; afterwards every byte must have come out.
  void finish() {
    take(decoder_.flush());
    fuzz::require(decoder_.holds() == term::keyDecoder::holding::nothing,
                  "something held after the end of input", input_);
    fuzz::require(dropped_ == 0, "paste bytes dropped below the limit", input_);
    fuzz::requireEqual(joined_, fed_, "the events' bytes joined differ from the input",
                       input_);
  }

  // The events so far, per-read runs joined with a neighbour of their kind.
  const std::vector<event>& events() const { return events_; }
  // Whether a read ended in an ESC that became the esc key.
  bool escLast() const { return escLast_; }

 private:
  std::vector<std::string> take(const std::vector<term::decodedInput>& events) {
    const size_t joinedBefore = joined_.size() + dropped_;
    for (const term::decodedInput& e : events) {
      checkEvent(e);
      joined_ += e.bytes;
      dropped_ += e.dropped;
    }
    const std::vector<std::string> names = term::messageNames(events);
    for (size_t i = 0; i < events.size(); ++i) {
      bool run = perReadRun(events[i], names[i]);
      if (run && lastRun_ && isUnknown(events[i]) == lastUnknown_) {
        events_.back().second += events[i].bytes;
        const std::string& joined = events_.back().second;
        events_.back().first = isUnknown(events[i])
                                   ? term::messageNames({term::unknownInputMsg{joined}})[0]
                                   : joined;
      } else {
        events_.emplace_back(names[i], events[i].bytes);
      }
      lastRun_ = run;
      lastUnknown_ = isUnknown(events[i]);
    }
    // The events' bytes continue the bytes read.
    const size_t added = joined_.size() + dropped_ - joinedBefore;
    fuzz::require(joined_.size() + dropped_ <= fed_.size() &&
                      fed_.compare(joinedBefore, added, joined_, joinedBefore, added) == 0,
                  "the events' bytes are not the bytes read", input_);
    return names;
  }

  void checkEvent(const term::decodedInput& e) {
    fuzz::require(!e.bytes.empty(), "an event with no bytes", input_);
    if (const auto* k = std::any_cast<term::keyPressMsg>(&e.msg)) {
      fuzz::require(!k->name.empty(), "a key press with no name", input_);
      if (e.bytes.starts_with(pasteStart)) {
        // Closed by its marker, or ended by the end of input without one.
        std::string text = e.bytes.substr(pasteStart.size());
        if (text.ends_with(pasteEnd)) text.resize(text.size() - pasteEnd.size());
        fuzz::require(k->name == "[" + text + "]", "a paste not named by its text", input_);
      } else if (e.bytes[0] == '\x1b') {
        // A printable run may spell anything, but a name built from ESC has one alt+.
        fuzz::require(k->name.find("alt+alt+") == std::string::npos, "a doubled alt+",
                      input_);
        fuzz::require(k->name != "alt+esc", "ESC ESC named alt+esc", input_);
      }
    } else if (const auto* u = std::any_cast<term::unknownInputMsg>(&e.msg)) {
      fuzz::requireEqual(u->bytes, e.bytes, "unknown input keeps other bytes than read",
                         input_);
    } else {
      fuzz::require(false, "an event that is neither a key press nor unknown input", input_);
    }
  }

  std::string_view input_;
  term::keyDecoder decoder_;
  std::string fed_;
  std::string joined_;
  size_t dropped_ = 0;
  std::vector<event> events_;
  bool lastRun_ = false;
  bool lastUnknown_ = false;
  bool escLast_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  stream whole(input);
  whole.read(input);
  whole.finish();
  // Every split must give the whole read's events, unless a read ended in the esc key.
  auto sameAsWhole = [&](const stream& s) {
    if (!s.escLast())
      fuzz::require(s.events() == whole.events(), "a split changes the events", input);
  };
  {
    stream bytes(input);
    for (size_t i = 0; i < input.size(); ++i) bytes.read(input.substr(i, 1));
    bytes.finish();
    sameAsWhole(bytes);
  }
  if (input.size() <= 32) {
    for (size_t cut = 1; cut < input.size(); ++cut) {
      stream two(input);
      two.read(input.substr(0, cut));
      two.read(input.substr(cut));
      two.finish();
      sameAsWhole(two);
      fuzz::require(!two.escLast() || input[cut - 1] == '\x1b',
                    "esc at the end of a read that does not end in ESC", input);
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
    sameAsWhole(chunks);
  }
  return 0;
}
