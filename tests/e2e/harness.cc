#include "tests/e2e/harness.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace e2e {

namespace {

const std::string kStartSequences = "\x1b[?25l\x1b[?2004h";
const std::string kEndSequences = "\x1b[2K\r";

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Variables the test run must not inherit: CI switches every colour off, the others
// change the colours or the stand-ins' behaviour.
bool dropped(const std::string& name) {
  static const char* const kNames[] = {"CI",   "NO_COLOR", "COLORTERM", "GOOGLE_CLOUD_SHELL",
                                       "TERM", "TERM_PROGRAM", "PATH", "TMPDIR"};
  for (const char* n : kNames)
    if (name == n) return true;
  return startsWith(name, "CLICOLOR") || startsWith(name, "E2E_");
}

}  // namespace

std::string toolBinary() { return E2E_BINARY; }
std::string fixtureRoot() { return E2E_ROOT; }
std::string endpoint() { return "file://" + fixtureRoot() + "/www"; }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

sandbox::sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/orlavex-e2e-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  dir_ = buf.data();
}

sandbox::~sandbox() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> sandbox::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (const std::string& kv : testing_support::environmentWith({})) {
    if (!dropped(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  env.push_back("PATH=" + fixtureRoot() + "/bin");
  env.push_back("TERM=xterm-256color");
  env.push_back("TMPDIR=" + dir_);
  env.push_back("E2E_LOG=" + logPath());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::optional<std::vector<record>> sandbox::records() const { return readRecords(logPath()); }

std::vector<std::string> sandbox::leftovers() const {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (startsWith(name, "orlavex-installer-")) out.push_back(name);
  }
  return out;
}

testing_support::ptyOptions ptyFor(const sandbox& box, const toolRun& run) {
  testing_support::ptyOptions o;
  o.argv = {run.binary};
  o.env = box.environment(run.env);
  o.cols = run.cols;
  o.rows = run.rows;
  o.cwd = box.dir();
  return o;
}

finishedRun runToEnd(const sandbox& box, const toolRun& run, std::chrono::milliseconds timeout) {
  testing_support::ptySession s(ptyFor(box, run));
  finishedRun out;
  out.status = s.wait(timeout);
  out.output = s.output();
  out.attributesRestored = testing_support::sameAttributes(s.attributes(), s.initialAttributes());
  return out;
}

std::vector<std::string> paintedFrames(const std::string& output) {
  std::string body = output;
  if (startsWith(body, kStartSequences)) body.erase(0, kStartSequences.size());
  size_t end = body.rfind(kEndSequences);
  if (end != std::string::npos) body.erase(end);
  // A frame is the only writer of cursor-back: CSI, an optional width, D.
  static const std::regex kFrameEnd("\x1b\\[[0-9]*D");
  std::vector<std::string> frames;
  size_t from = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kFrameEnd);
       it != std::sregex_iterator(); ++it) {
    size_t stop = static_cast<size_t>(it->position() + it->length());
    frames.push_back(body.substr(from, stop - from));
    from = stop;
  }
  return frames;
}

bool firstFrameBeforeSize(const std::string& output) {
  auto frames = paintedFrames(output);
  return !frames.empty() && frames.front().find("\x1b[0K") == std::string::npos;
}

std::vector<std::string> rowsAboveCursor(const screen& s, int count, int& top) {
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
    size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string ch = text.substr(i, len);
    int w = ch == "\u26a1" ? 2 : 1;
    if (used + w > cols) break;
    out += ch;
    used += w;
    i += len;
  }
  return out;
}

}  // namespace e2e
