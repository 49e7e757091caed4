#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "base/error.h"
#include "term/render/keys.h"

namespace term {

/// The input terminal as the loop reads it: one read of up to 256 bytes when it is
/// readable, decoded into key presses, and what the decoder holds given up once no byte
/// has come for a while. Never reads on its own: bytes wait in the terminal until the loop
/// can take them.
class keyInput {
 public:
  using clock = std::chrono::steady_clock;

  /// Input from `fd` (not owned).
  explicit keyInput(int fd) : fd_(fd) {}

  /// The descriptor to wait on for bytes, or -1 once the input has ended.
  int waitFd() const { return ended_ ? -1 : fd_; }
  /// Reads once and decodes; at the end of input nothing, and the input is not waited on
  /// again. The error is that of a failed read.
  base::Result<std::vector<decodedInput>> read(clock::time_point now);
  /// When what the decoder holds is given up if nothing more comes; nothing when it holds
  /// nothing.
  std::optional<clock::time_point> flushAt() const;
  /// Counts one more cursor position query: its answer is taken out of the keys.
  void expectReport() { decoder_.expectReport(); }
  /// Awaits the answer to one query of the terminal's name.
  void expectName() { decoder_.expectName(); }
  /// Gives up what the decoder holds, as if the input had ended.
  std::vector<decodedInput> flush() { return decoder_.flush(); }

 private:
  const int fd_;
  keyDecoder decoder_;
  bool ended_ = false;
  clock::time_point lastRead_;
};

}  // namespace term
