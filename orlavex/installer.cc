#include "orlavex/installer.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "orlavex/sha256.h"
#include "term/sys.h"

namespace orlavex {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

cause ioFailure(const std::string& what, int err) {
  return {causeKind::io, err, false, what + ": " + term::errnoText(err)};
}

cause mismatch() { return {causeKind::digestMismatch, 0, false, "installer digest mismatch"}; }

// The downloaded script must not outlive the run, whichever way the run ends: the loop
// neither waits for nor stops a running step, so the tool may exit in the middle of an
// installer. The name is therefore removed as soon as both descriptors are open; curl
// writes through one, the digest, the text and a standard-input shell read through the
// other, and nothing needs the name again.
class tempFile {
 public:
  tempFile() = default;
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  /// Creates the file (mode 0600, close-on-exec) and a second, read-only descriptor of it.
  std::optional<cause> create() {
    const char* dir = std::getenv("TMPDIR");
    std::string name = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    name += "/orlavex-installer-XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return ioFailure("installer temporary file", errno);
    write_.reset(fd);
    path_ = buf.data();
    // Reading through a descriptor opened now, not by name later, pins the very file
    // that was written and checked.
    read_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!read_.valid()) return ioFailure("installer temporary file", errno);
    if (::unlink(path_.c_str()) != 0) return ioFailure("installer temporary file", errno);
    path_.clear();
    return std::nullopt;
  }

  int writeFd() const { return write_.get(); }
  int readFd() const { return read_.get(); }
  void closeWrite() { write_.reset(); }

 private:
  std::string path_;
  term::Fd write_;
  term::Fd read_;
};

// Reads with pread so that the descriptor's own offset stays at 0 for a shell that reads
// it as standard input afterwards.
std::optional<cause> readAll(int fd, const std::function<void(std::string_view)>& sink) {
  std::vector<char> buf(kReadChunk);
  off_t at = 0;
  for (;;) {
    ssize_t n = term::retryEintr([&] { return ::pread(fd, buf.data(), buf.size(), at); });
    if (n < 0) return ioFailure("installer temporary file", errno);
    if (n == 0) return std::nullopt;
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
}

std::optional<cause> checkDigest(int fd, const std::string& expected) {
  sha256 h;
  if (auto err = readAll(fd, [&](std::string_view b) { h.update(b); })) return err;
  auto hex = h.finishHex();
  if (!hex) return cause{causeKind::io, 0, false, "installer digest: " + hex.error().text()};
  if (!digestMatches(*hex, expected)) return mismatch();
  return std::nullopt;
}

std::optional<cause> runAsCommandString(const installerRun& run, int fd) {
  std::string text;
  if (auto err = readAll(fd, [&](std::string_view b) { text.append(b); })) return err;
  // The text handed over is checked again, so what runs is exactly what matched.
  auto hex = sha256Hex(text);
  if (!hex) return cause{causeKind::io, 0, false, "installer digest: " + hex.error().text()};
  if (!digestMatches(*hex, run.sha256)) return mismatch();
  argv args{run.shell, "-c", std::move(text), run.scriptName};
  args.insert(args.end(), run.scriptArgs.begin(), run.scriptArgs.end());
  return runProcess(args);
}

}  // namespace

std::optional<cause> runInstaller(const installerRun& run) {
  tempFile file;
  if (auto err = file.create()) return err;
  if (auto err = runProcess({"curl", "-fsSL", run.url}, processIo{.stdoutFd = file.writeFd()}))
    return err;
  file.closeWrite();
  if (auto err = checkDigest(file.readFd(), run.sha256)) return err;
  if (run.form == handOver::commandString) return runAsCommandString(run, file.readFd());
  return runProcess({run.shell}, processIo{.stdinFd = file.readFd()});
}

}  // namespace orlavex
