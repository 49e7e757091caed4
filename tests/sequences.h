#pragma once

#include <string>

namespace testing_support {

/// What a program of the terminal library writes when it takes the terminal: the cursor
/// hidden, bracketed paste on.
inline const std::string kStartSequences = "\x1b[?25l\x1b[?2004h";

/// What it writes when it gives the terminal back: its line erased, then paste, the
/// cursor and mouse reporting as a shell expects them.
inline const std::string kEndSequences =
    "\x1b[2K\r\x1b[?2004l\x1b[?25h\x1b[?1002l\x1b[?1003l\x1b[?1006l";

}  // namespace testing_support
