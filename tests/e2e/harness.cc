/*
 * Starts the tool in a pseudo-terminal with a controlled environment and takes its output apart
 * for the tests. A sandbox supplies the folder, log and variables, ptyFor turns them into options,
 * and runToEnd waits for the end and splits the output after the end sequences. The remaining
 * functions work on that result: some cut the raw bytes into frames, others pick or shorten rows
 * for comparison with a screen.
 */
#include "tests/e2e/harness.h"

#include <regex>

#include "tests/sequences.h"

namespace e2e {

namespace {

using testing_support::kStartSequences;
// The first of the end sequences: the frames stop where it was last written.
const std::string kLineErased = "\x1b[2K\r";

// Variables the test run must not inherit: CI switches every colour off, the others
// change the colours or the stand-ins' behaviour.
bool dropped(const std::string& name) {
  // PATH, TERM and TMPDIR are here because environment adds its own values for them, and a name
  // should not appear twice.
  static const char* const kNames[] = {"CI",   "NO_COLOR", "COLORTERM", "GOOGLE_CLOUD_SHELL",
                                       "TERM", "TERM_PROGRAM", "PATH", "TMPDIR"};
  for (const char* n : kNames)
    if (name == n) return true;
  return name.starts_with("CLICOLOR") || name.starts_with("E2E_");
}

}  // namespace

std::string toolBinary() { return E2E_BINARY; }
std::string fixtureRoot() { return E2E_ROOT; }
std::string endpoint() { return "file://" + fixtureRoot() + "/www"; }

std::vector<std::string> sandbox::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (const std::string& kv : testing_support::environmentWith({})) {
    // The filter sees only inherited variables, so E2E_LOG below and the settings in extra get
    // through despite the E2E_ prefix.
    if (!dropped(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  env.push_back("PATH=" + fixtureRoot() + "/bin");
  env.push_back("TERM=xterm-256color");
  env.push_back("TMPDIR=" + dir());
  env.push_back("E2E_LOG=" + logPath());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::optional<std::vector<record>> sandbox::records() const { return readRecords(logPath()); }

testing_support::ptyOptions ptyFor(const sandbox& box, const toolRun& run) {
  testing_support::ptyOptions o;
  o.argv = {run.binary};
  o.env = box.environment(run.env);
  o.cols = run.cols;
  o.rows = run.rows;
  // Relative paths the tool uses resolve inside the test's own folder.
  o.cwd = box.dir();
  return o;
}

finishedRun runToEnd(const sandbox& box, const toolRun& run, std::chrono::milliseconds timeout) {
  testing_support::ptySession s(ptyFor(box, run));
  finishedRun out;
  out.status = s.wait(timeout);
  out.output = s.output();
  // What follows the end sequences is plain text below the final screen, not the screen.
  size_t end = out.output.rfind(testing_support::kEndSequences);
  // When the end sequences were not written, as after a timeout, output keeps everything and
  // afterEnd stays empty.
  if (end != std::string::npos) {
    end += testing_support::kEndSequences.size();
    out.afterEnd = out.output.substr(end);
    out.output.erase(end);
  }
  out.attributesRestored = testing_support::sameAttributes(s.attributes(), s.initialAttributes());
  return out;
}

std::vector<std::string> paintedFrames(const std::string& output) {
  std::string body = output;
  if (body.starts_with(kStartSequences)) body.erase(0, kStartSequences.size());
  size_t end = body.rfind(kLineErased);
  if (end != std::string::npos) body.erase(end);
  // A frame is the only writer of cursor-back: CSI, an optional width, D.
  static const std::regex kFrameEnd("\x1b\\[[0-9]*D");
  std::vector<std::string> frames;
  size_t from = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kFrameEnd);
       it != std::sregex_iterator(); ++it) {
    size_t stop = static_cast<size_t>(it->position() + it->length());
    // Each frame runs from the end of the one before through its own cursor-back:
    // "A\x1b[5DB\x1b[Dtail" gives "A\x1b[5D" and "B\x1b[D", and the tail is dropped.
    frames.push_back(body.substr(from, stop - from));
    from = stop;
  }
  return frames;
}

bool firstFrameBeforeSize(const std::string& output) {
  auto frames = paintedFrames(output);
  // Output without any whole frame gives false.
  return !frames.empty() && frames.front().find("\x1b[0K") == std::string::npos;
}

std::vector<std::string> rowsAboveCursor(const screen& s, int count, int& top) {
  // With the cursor on row 20 and a count of 15, top is 5 and rows 5 to 19 are returned.
  top = s.cursorRow() - count;
  std::vector<std::string> out;
  if (top < 0) {
    top = -1;
    return out;
  }
  for (int r = top; r < s.cursorRow(); ++r) out.push_back(s.row(r));
  return out;
}

std::string cutToColumns(const std::string& text, int cols) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length, so text has to be valid UTF-8 for i to land on a
    // lead byte each time.
    size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string ch = text.substr(i, len);
    int w = ch == "\u26a1" ? 2 : 1;
    // A wide character that would cross the edge is left out whole: "a⚡" cut to 2 columns is "a".
    if (used + w > cols) break;
    out += ch;
    used += w;
    i += len;
  }
  return out;
}

}  // namespace e2e
