#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/screen.h"
#include "tests/e2e/standin_log.h"
#include "tests/files.h"
#include "tests/pty_session.h"
#include "tests/tool_sandbox.h"

namespace e2e {

/// The built test variant of the tool, whose downloads point into the fixture folder.
std::string toolBinary();
/// The fixture folder in the build tree: bin/ (the stand-ins), standin.sh and www/.
std::string fixtureRoot();
/// The endpoint compiled into the test variant: "file://" and the www folder.
std::string endpoint();
/// The text of a file, or empty when it cannot be read.
using testing_support::slurp;

/// A scratch folder of one test, holding the stand-ins' log and the tool's temporary
/// files; removed with its contents when the test ends.
class sandbox : public testing_support::toolSandbox {
 public:
  /// Creates a new, empty folder under TMPDIR (or /tmp).
  sandbox() : toolSandbox("orlavex-e2e-") {}

  /// The tool's environment: this process's, less the variables that change colours and
  /// less any stand-in settings, with PATH the stand-in folder alone, TERM xterm-256color,
  /// TMPDIR this folder and E2E_LOG its log; then `extra` ("NAME=value") on top.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  /// The records logged so far; nothing when the log is malformed.
  std::optional<std::vector<record>> records() const;
};

/// How to start the tool.
struct toolRun {
  std::string binary = toolBinary();
  unsigned short cols = 80, rows = 24;
  std::vector<std::string> env;  // extra "NAME=value" for the tool
};

/// Pseudo-terminal options that start `run` in `box`.
testing_support::ptyOptions ptyFor(const sandbox& box, const toolRun& run);

/// What a run to its end left behind.
struct finishedRun {
  std::optional<int> status;  // raw wait status; nothing when the tool did not end in time
  std::string output;         // every byte written to the terminal up to its end sequences
  std::string afterEnd;       // what came after them: the lines about a failed command
  bool attributesRestored = false;
};

/// Runs the tool in a pseudo-terminal until it ends by itself, at most `timeout`.
finishedRun runToEnd(const sandbox& box, const toolRun& run,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// The frames in the tool's terminal output, each from its first byte to the cursor-back
/// sequence that ends it, without the start and end sequences around them.
std::vector<std::string> paintedFrames(const std::string& output);

/// Whether the first frame was painted before the tool had the terminal's size: it then
/// carries no erase-to-end and its lines are not cut, so one wider than the terminal
/// wrapped and the in-place repaints that follow start one row lower than it did.
bool firstFrameBeforeSize(const std::string& output);

/// The `count` rows just above the cursor, where the tool leaves its final screen, and
/// the index of the first of them (-1 when there are fewer rows above the cursor).
std::vector<std::string> rowsAboveCursor(const screen& s, int count, int& top);

/// Cuts `text` (no escape sequences; every character one column but "⚡", which takes two)
/// to `cols` columns.
std::string cutToColumns(const std::string& text, int cols);

}  // namespace e2e
