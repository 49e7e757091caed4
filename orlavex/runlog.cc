#include "orlavex/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>


namespace orlavex {

namespace {

// The most of a command's output read back for its last lines.
constexpr off_t kTailBytes = 64 * 1024;

base::Error failure(const std::string& what, int err) {
  return base::Error::wrap(what, base::Error::fromErrno(err));
}

// The adm group's number, from /etc/group as Debian keeps it, or -1. Read by hand: the
// shipped binary is linked statically, where the name service of the C library would need
// the very shared libraries it does without.
gid_t admGroup() {
  base::Fd fd(::open("/etc/group", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return static_cast<gid_t>(-1);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = base::retryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.starts_with("adm:")) continue;
    line.remove_prefix(4);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
    gid_t gid = 0;
    bool any = false;
    for (char c : line) {
      if (c < '0' || c > '9') break;
      gid = gid * 10 + static_cast<gid_t>(c - '0');
      any = true;
    }
    return any ? gid : static_cast<gid_t>(-1);
  }
  return static_cast<gid_t>(-1);
}

bool plainWord(const std::string& s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool holdsControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

void appendHex(std::string& out, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xf];
}

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not one (or is a
// C1 control character, which a terminal would act on).
size_t utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf && cont(1)) return (c == 0xc2 && b(1) < 0xa0) ? 0 : 2;
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    if (c == 0xe0 && b(1) < 0xa0) return 0;  // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    if (c == 0xf0 && b(1) < 0x90) return 0;
    if (c == 0xf4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

base::Result<runLog> runLog::open(const std::string& path) {
  const std::string what = "log file " + path;
  base::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  bool made = fd.valid();
  if (!made) {
    if (errno != EEXIST) return failure(what, errno);
    // Non-blocking, so that a planted FIFO cannot hold the start; refused below.
    fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return failure(what, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(what, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(what + ": not a regular file");
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return failure(what, errno);
  if (made) {
    // As Debian keeps its own logs: root writes, the adm group reads.
    gid_t adm = admGroup();
    if (::geteuid() == 0 && adm != static_cast<gid_t>(-1)) (void)::fchown(fd.get(), 0, adm);
    (void)::fchmod(fd.get(), 0640);
  }
  return runLog(std::move(fd), path);
}

void runLog::append(std::string_view text) const {
  // A log that cannot be written must not stop the provisioning it describes.
  (void)base::writeAll(fd_.get(), text.data(), text.size());
}

off_t runLog::end() const {
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 ? st.st_size : 0;
}

std::vector<std::string> runLog::lastLines(off_t from, off_t to, size_t count) const {
  if (to <= from) return {};
  from = std::max(from, to - kTailBytes);
  std::string text(static_cast<size_t>(to - from), '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = base::retryEintr([&] {
      return ::pread(fd_.get(), text.data() + have, text.size() - have,
                     from + static_cast<off_t>(have));
    });
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  return lastLinesOf(text, count);
}

std::string quoteArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    if (plainWord(a)) {
      out += a;
    } else if (!holdsControl(a)) {
      out += '\'';
      for (char c : a) {
        if (c == '\'') out += "'\\''";
        else out += c;
      }
      out += '\'';
    } else {
      out += "$'";
      for (unsigned char c : a) {
        switch (c) {
          case '\n': out += "\\n"; break;
          case '\t': out += "\\t"; break;
          case '\r': out += "\\r"; break;
          case '\\': out += "\\\\"; break;
          case '\'': out += "\\'"; break;
          default:
            if (c < 0x20 || c == 0x7f) appendHex(out, c);
            else out += static_cast<char>(c);
        }
      }
      out += '\'';
    }
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7f) {
      appendHex(out, c);
    } else if (size_t n = utf8Length(text); n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    } else {
      appendHex(out, c);
    }
    text.remove_prefix(1);
  }
  return out;
}

std::vector<std::string> lastLinesOf(std::string_view text, size_t count) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  while (lines.size() < count) {
    size_t nl = text.rfind('\n');
    if (nl == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(nl + 1));
    text = text.substr(0, nl);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::string localTimeText(time_t seconds) {
  struct tm t {};
  if (::localtime_r(&seconds, &t) == nullptr) return std::to_string(seconds);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &t);
  return std::string(buf, n);
}

}  // namespace orlavex
