#pragma once

// Test support (a header only, so the library takes nothing of it): decoded input named
// as text, so that tests and fuzzers compare what a decoder gave with EXPECT_EQ on strings.

#include <string>
#include <vector>

#include "base/hex.h"
#include "term/command.h"
#include "term/render/keys.h"

namespace term {

/// The names of `msgs`: a key press as its name, unknown input as "unknown:" and its
/// bytes in lower-case hex ("unknown:1b5b49"), anything else as "?".
inline std::vector<std::string> messageNames(const std::vector<Msg>& msgs) {
  std::vector<std::string> out;
  for (const Msg& msg : msgs) {
    if (const auto* k = std::any_cast<keyPressMsg>(&msg)) {
      out.push_back(k->name);
    } else if (const auto* u = std::any_cast<unknownInputMsg>(&msg)) {
      std::string name = "unknown:";
      for (unsigned char c : u->bytes) base::appendHex(name, c);
      out.push_back(std::move(name));
    } else {
      out.push_back("?");
    }
  }
  return out;
}

/// The names of the messages of decoded `events`, as above.
inline std::vector<std::string> messageNames(const std::vector<decodedInput>& events) {
  std::vector<Msg> msgs;
  for (const decodedInput& e : events) msgs.push_back(e.msg);
  return messageNames(msgs);
}

}  // namespace term
