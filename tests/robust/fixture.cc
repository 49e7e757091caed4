/*
 * Prepares the environment for one run of the tool and turns the text report that run leaves into
 * records a test can query. A launch carries the report's path to the child in ROBUST_REPORT, and
 * the sandbox later reads that same path back through the parser. Nothing is cached: each query
 * parses the whole file again, which is how waiting for a probe notices new records while the
 * terminal is being read.
 */
#include "tests/robust/fixture.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/e2e/standin_log.h"

// Declared outside the namespace, since inside it the name would mean a different variable,
// robust::environ.
extern char** environ;

namespace robust {

namespace {

// One pass from the left, so an escaped backslash followed by n stays a backslash and an n. A lone
// backslash at the end is kept.
std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[i + 1] == 'n' ? '\n' : v[i + 1];
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string nameOf(const std::string& kv) { return kv.substr(0, kv.find('=')); }

}  // namespace

const std::vector<std::string> kAptUpdate = {"apt", "update", "-y"};
// The match text is kAptUpdate joined by spaces; change both together.
const std::vector<std::string> kHoldInAptUpdate = {"E2E_SLEEP_MATCH=apt update -y",
                                                   "E2E_SLEEP_SECONDS=30"};

std::string toolBinary() { return ROBUST_TOOL; }
std::string faultsBinary() { return ROBUST_FAULTS; }
std::string digestVariant(const std::string& which) {
  return std::string(ROBUST_DIGEST_PREFIX) + which;
}
std::string fixtureRoot() { return ROBUST_FIXTURES; }
std::string probeDir() { return ROBUST_PROBES; }
std::string endpoint() { return "file://" + fixtureRoot() + "/www"; }

bool sanitized() { return ROBUST_SANITIZED != 0; }

int runs() {
  const char* v = std::getenv("ROBUST_RUNS");
  int n = v != nullptr ? std::atoi(v) : 0;
  // Unset, non-numeric, zero and negative values all give 5.
  return n > 0 ? n : 5;
}

// A missing key and an empty value look the same to the caller.
std::string probeRecord::get(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return {};
}

std::vector<std::string> probeRecord::all(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (k == key) out.push_back(v);
  return out;
}

long long probeRecord::number(const std::string& key) const {
  return std::strtoll(get(key).c_str(), nullptr, 10);
}

std::vector<std::string> probeRecord::commandLine() const {
  // The name always takes the first place, even when empty, so callers may index element 0.
  std::vector<std::string> out{get("name")};
  for (const auto& a : all("arg")) out.push_back(a);
  return out;
}

std::vector<std::pair<int, std::string>> probeRecord::descriptors() const {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& v : all("fd")) {
    // "1 /dev/null" becomes 1 and "/dev/null"; only the first space splits, so the target may
    // contain spaces.
    size_t sp = v.find(' ');
    out.emplace_back(std::atoi(v.substr(0, sp).c_str()), v.substr(sp + 1));
  }
  return out;
}

std::string probeRecord::describe() const {
  std::string out = kind + ":\n";
  for (const auto& [k, v] : fields) {
    if (k == "env") continue;
    out += "  " + k + " " + (v.size() > 200 ? v.substr(0, 200) + "..." : v) + "\n";
  }
  return out;
}

// An empty `cur` means the parser is between records, where only a kind line is accepted. Empty
// text gives an empty list, not a failure.
std::optional<std::vector<probeRecord>> parseReport(const std::string& text) {
  std::vector<probeRecord> out;
  std::istringstream in(text);
  std::string line;
  std::optional<probeRecord> cur;
  while (std::getline(in, line)) {
    if (!cur) {
      if (line != "probe" && line != "holder") return std::nullopt;
      cur = probeRecord{line, {}};
    } else if (line == "end") {
      out.push_back(std::move(*cur));
      cur.reset();
    } else {
      size_t sp = line.find(' ');
      if (sp == std::string::npos) return std::nullopt;
      cur->fields.emplace_back(line.substr(0, sp), unescape(line.substr(sp + 1)));
    }
  }
  // A record still lacking its "end" voids the whole report, so a read in the middle of a write
  // yields nothing.
  if (cur) return std::nullopt;
  return out;
}

std::vector<std::string> sandbox::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{
      "PATH=" + probeDir(),
      "TERM=xterm-256color",
      "HOME=" + dir(),
      "USER=root",
      "TMPDIR=" + dir(),
      "E2E_LOG=" + logPath(),
      "ROBUST_REPORT=" + reportPath(),
      "ROBUST_NEXT_DIR=" + fixtureRoot() + "/bin",
      "ROBUST_ENDPOINT=" + endpoint(),
  };
  // A sanitizer's findings must end the run with a failure the test sees.
  for (char** e = environ; *e != nullptr; ++e)
    if (nameOf(*e).ends_with("SAN_OPTIONS")) env.emplace_back(*e);
  if (sanitized()) {
    bool haveTsan = false;
    for (const auto& kv : env) haveTsan = haveTsan || kv.starts_with("TSAN_OPTIONS=");
    // Added before `extra` is applied, so a test can still replace it.
    if (!haveTsan) env.push_back("TSAN_OPTIONS=halt_on_error=1");
  }
  for (const auto& kv : extra) {
    bool replaced = false;
    // Replacing in place keeps the order of the entries; if `extra` repeats a name, the last one
    // wins.
    for (auto& have : env)
      if (nameOf(have) == nameOf(kv)) have = kv, replaced = true;
    if (!replaced) env.push_back(kv);
  }
  return env;
}

ptyOptions sandbox::launchOf(const std::string& binary,
                             const std::vector<std::string>& extra) const {
  ptyOptions l;
  l.argv = {binary};
  l.env = environment(extra);
  l.cwd = dir();
  return l;
}

std::optional<std::vector<probeRecord>> sandbox::records() const {
  return parseReport(slurp(reportPath()));
}

std::vector<probeRecord> sandbox::probes() const {
  std::vector<probeRecord> out;
  // A broken report gives an empty list, just as if no probe had run yet.
  if (auto all = records())
    for (auto& r : *all)
      if (r.kind == "probe") out.push_back(std::move(r));
  return out;
}

std::vector<std::string> sandbox::installersRun() const {
  std::vector<std::string> out;
  if (auto log = e2e::readRecords(logPath()))
    for (const auto& r : *log)
      if (r.front().starts_with("installer:")) out.push_back(r.front());
  return out;
}

bool waitForProbe(ptySession& s, const sandbox& box, const std::vector<std::string>& prefix,
                  std::chrono::milliseconds timeout, bool exact) {
  return s.waitUntil(
      [&] {
        for (const auto& r : box.probes()) {
          auto line = r.commandLine();
          // The size test must come first, because std::equal reads prefix.size() elements of
          // `line` unchecked.
          bool fits = exact ? line.size() == prefix.size() : line.size() >= prefix.size();
          if (fits && std::equal(prefix.begin(), prefix.end(), line.begin())) return true;
        }
        return false;
      },
      timeout);
}

// Every run of carriage returns that ends a line goes: the terminal's CR LF pairs and any
// CRs written just before them.
std::string withoutCarriageReturns(std::string in) {
  std::string out;
  out.reserve(in.size());
  size_t pending = 0;  // carriage returns not yet known to end a line
  for (char c : in) {
    if (c == '\r') {
      ++pending;
      continue;
    }
    // "a\r\r\nb\rc" becomes "a\nb\rc": the pending returns are dropped before a newline and
    // restored before any other character.
    if (c != '\n') out.append(pending, '\r');
    pending = 0;
    out += c;
  }
  out.append(pending, '\r');
  return out;
}

}  // namespace robust
