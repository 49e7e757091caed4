#include "tests/robust/fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace robust {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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

const std::string kEndSequences = "\x1b[2K\r\x1b[?2004l\x1b[?25h\x1b[?1002l\x1b[?1003l\x1b[?1006l";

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
  return n > 0 ? n : 5;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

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
  std::vector<std::string> out{get("name")};
  for (const auto& a : all("arg")) out.push_back(a);
  return out;
}

std::vector<std::pair<int, std::string>> probeRecord::descriptors() const {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& v : all("fd")) {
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
  if (cur) return std::nullopt;
  return out;
}

sandbox::sandbox() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orlavex-robust-XXXXXX";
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
  std::vector<std::string> env{
      "PATH=" + probeDir(),
      "TERM=xterm-256color",
      "HOME=" + dir_,
      "USER=root",
      "TMPDIR=" + dir_,
      "E2E_LOG=" + logPath(),
      "ROBUST_REPORT=" + reportPath(),
      "ROBUST_NEXT_DIR=" + fixtureRoot() + "/bin",
      "ROBUST_ENDPOINT=" + endpoint(),
  };
  // A sanitizer's findings must end the run with a failure the test sees.
  for (char** e = environ; *e != nullptr; ++e)
    if (endsWith(nameOf(*e), "SAN_OPTIONS")) env.emplace_back(*e);
  if (sanitized()) {
    bool haveTsan = false;
    for (const auto& kv : env) haveTsan = haveTsan || startsWith(kv, "TSAN_OPTIONS=");
    if (!haveTsan) env.push_back("TSAN_OPTIONS=halt_on_error=1");
  }
  for (const auto& kv : extra) {
    bool replaced = false;
    for (auto& have : env)
      if (nameOf(have) == nameOf(kv)) have = kv, replaced = true;
    if (!replaced) env.push_back(kv);
  }
  return env;
}

launch sandbox::launchOf(const std::string& binary, const std::vector<std::string>& extra) const {
  launch l;
  l.binary = binary;
  l.env = environment(extra);
  l.cwd = dir_;
  return l;
}

std::optional<std::vector<probeRecord>> sandbox::records() const {
  return parseReport(slurp(reportPath()));
}

std::vector<probeRecord> sandbox::probes() const {
  std::vector<probeRecord> out;
  if (auto all = records())
    for (auto& r : *all)
      if (r.kind == "probe") out.push_back(std::move(r));
  return out;
}

std::vector<std::string> sandbox::installersRun() const {
  // The stand-ins' log: a field count, then that many fields, each ended by a NUL.
  std::vector<std::string> out;
  std::string log = slurp(logPath());
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\0', at);
    if (end == std::string::npos) break;
    int count = std::atoi(log.substr(at, end - at).c_str());
    at = end + 1;
    for (int i = 0; i < count && at < log.size(); ++i) {
      end = log.find('\0', at);
      if (end == std::string::npos) return out;
      std::string f = log.substr(at, end - at);
      if (i == 0 && startsWith(f, "installer:")) out.push_back(f);
      at = end + 1;
    }
  }
  return out;
}

std::vector<std::string> sandbox::leftovers() const {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (startsWith(name, "orlavex-installer-")) out.push_back(name);
  }
  return out;
}

bool waitForProbe(session& s, const sandbox& box, const std::vector<std::string>& prefix,
                  std::chrono::milliseconds timeout, bool exact) {
  return s.waitUntil(
      [&] {
        for (const auto& r : box.probes()) {
          auto line = r.commandLine();
          bool fits = exact ? line.size() == prefix.size() : line.size() >= prefix.size();
          if (fits && std::equal(prefix.begin(), prefix.end(), line.begin())) return true;
        }
        return false;
      },
      timeout);
}

std::string withoutCarriageReturns(std::string out) {
  for (size_t p; (p = out.find("\r\n")) != std::string::npos;) out.replace(p, 2, "\n");
  return out;
}

}  // namespace robust
