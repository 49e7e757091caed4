#include "term/loop/input.h"

#include <poll.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/sys.h"

namespace term {

namespace {

constexpr size_t kReadSize = 256;
// A terminal sends a paste in one burst: a paste that has had no byte for this long has
// lost its end marker, and what is typed after it is keys again.
constexpr std::chrono::milliseconds kPasteGap{1000};
// The rest of a key cut off by the end of a read is already on its way.
constexpr std::chrono::milliseconds kKeyGap{100};
// How many more reads a read that ends in ESC may take in while bytes are waiting.
constexpr int kEscReads = 4;

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return base::retryEintr([&] { return ::poll(&p, 1, 0); }) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

std::optional<keyInput::clock::time_point> keyInput::flushAt() const {
  switch (decoder_.holds()) {
    case keyDecoder::holding::paste:
      return lastRead_ + kPasteGap;
    case keyDecoder::holding::sequence:
      return lastRead_ + kKeyGap;
    case keyDecoder::holding::nothing:
      break;
  }
  return std::nullopt;
}

base::Result<std::vector<decodedInput>> keyInput::read(clock::time_point now) {
  char buf[kReadSize];
  ssize_t n = base::retryEintr([&] { return ::read(fd_, buf, sizeof buf); });
  if (n == 0) {
    ended_ = true;  // end of input: the loop goes on without keys
    return std::vector<decodedInput>{};
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::vector<decodedInput>{};
    ended_ = true;
    return base::Error::wrap("error reading input", base::Error::fromErrno(errno));
  }
  lastRead_ = now;
  std::string_view bytes(buf, static_cast<size_t>(n));
  // ESC last in a read is the esc key only when nothing follows it: a read that ends in
  // ESC while more bytes wait (a key or paste marker cut at the read's size) takes them
  // in, so the cut cannot turn a paste into typed keys.
  std::string longer;
  for (int more = 0; more < kEscReads && bytes.back() == '\x1b' && readableNow(fd_); ++more) {
    if (longer.empty()) longer.assign(bytes);
    ssize_t m = base::retryEintr([&] { return ::read(fd_, buf, sizeof buf); });
    if (m <= 0) break;
    longer.append(buf, static_cast<size_t>(m));
    bytes = longer;
  }
  // The moment the bytes came in, after any extra reads: a quit key alone a while after
  // an open paste's last byte ends that paste.
  return decoder_.decode(bytes, clock::now());
}

}  // namespace term
