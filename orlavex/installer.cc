#include "orlavex/installer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "orlavex/sha256.h"

namespace orlavex {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kFileName = "installer temporary file";

base::Error fileFailure(int err) { return base::Error::wrap(kFileName, base::Error::fromErrno(err)); }

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

// The file is read through the descriptor curl wrote through, never by a name: anyone who
// can write the directory (TMPDIR may be a user's) could otherwise put other bytes under
// that name between the download and the check, or between the check and the shell.
// Reading stops one byte past the limit, which is how a larger file shows.
base::Result<std::string> readBounded(int fd) {
  std::string text;
  std::vector<char> buf(kReadChunk);
  off_t at = 0;
  for (;;) {
    size_t want = std::min(buf.size(), kInstallerLimit + 1 - text.size());
    ssize_t n = base::retryEintr([&] { return ::pread(fd, buf.data(), want, at); });
    if (n < 0) return fileFailure(errno);
    if (n == 0) return text;
    text.append(buf.data(), static_cast<size_t>(n));
    at += n;
    if (text.size() > kInstallerLimit)
      return base::Error(base::errorKind::tooLarge, 0, "installer larger than 16 MiB");
  }
}

// The script as the shell reads it on standard input: an in-memory file sealed against
// every change, at offset 0. The shell has all of it from the start, so nothing the tool
// does or suffers afterwards (q, a signal, its exit) can cut the verified script short.
base::Result<base::Fd> sealedScript(const std::string& text) {
  base::Fd fd(::memfd_create("orlavex-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return fileFailure(errno);
  if (auto w = base::writeAll(fd.get(), text.data(), text.size()); !w.ok())
    return base::Error::wrap(kFileName, w.error());
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0 ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return fileFailure(errno);
  return fd;
}

// What the log says of a download, in the command's own output: enough to tell a stale pin
// from a tampered or truncated download without fetching it again.
void noteDigest(int outputFd, const installerRun& run, const std::string& got, size_t size,
                bool matches) {
  if (outputFd < 0) return;
  std::string line = "orlavex: downloaded " + run.url + ": " + std::to_string(size) +
                     " bytes, SHA-256 " + got + "; expected " +
                     (run.sha256.empty() ? std::string("(no digest set)") : run.sha256) +
                     (matches ? ": match\n" : ": MISMATCH, not run\n");
  (void)base::writeAll(outputFd, line.data(), line.size());
}

}  // namespace

base::Result<base::Fd> openPrivateFile(const std::string& dir) {
  base::Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  // Only a file system without unnamed files takes the named way; any other failure
  // (no such folder, no right to write it) is the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fileFailure(errno);
  return openNamedPrivateFile(dir);
}

base::Result<base::Fd> openNamedPrivateFile(const std::string& dir) {
  std::string name = dir + "/orlavex-installer-XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // Created exclusively with mode 0600, so no planted file or link is ever opened, and
  // nobody but the owner can open it while it still has its name.
  base::Fd fd(::mkostemp(buf.data(), O_CLOEXEC));
  if (!fd.valid()) return fileFailure(errno);
  // Remove the name only while it still leads to this file: in a folder others can write,
  // the name may already stand for someone else's file.
  struct stat mine {}, named {};
  if (::fstat(fd.get(), &mine) == 0 && ::lstat(buf.data(), &named) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
    ::unlink(buf.data());
  return fd;
}

base::Result<> runInstaller(const installerRun& run, int outputFd) {
  std::string text;
  {
    base::Result<base::Fd> file = openPrivateFile(tempDir());
    if (!file.ok()) return file.error();
    auto fetched = runProcess({"curl", "-fsSL", run.url},
                              processIo{.stdoutFd = file->get(), .stderrFd = outputFd});
    if (!fetched.ok()) return fetched;
    base::Result<std::string> read = readBounded(file->get());
    if (!read.ok()) return read.error();
    text = std::move(*read);
  }
  // The digest is taken over the very bytes the shell gets, from memory.
  auto hex = sha256Hex(text);
  if (!hex.ok())
    return base::Error(base::errorKind::io, 0, "installer digest: " + hex.error().text());
  bool matches = digestMatches(*hex, run.sha256);
  noteDigest(outputFd, run, *hex, text.size(), matches);
  if (!matches) return base::Error(base::errorKind::digestMismatch, 0, "installer digest mismatch");
  const processIo output{.stdoutFd = outputFd, .stderrFd = outputFd};
  if (run.form == scriptDelivery::commandString) {
    argv args{run.shell, "-c", std::move(text), run.scriptName};
    args.insert(args.end(), run.scriptArgs.begin(), run.scriptArgs.end());
    return runProcess(args, output);
  }
  base::Result<base::Fd> script = sealedScript(text);
  if (!script.ok()) return script.error();
  processIo io = output;
  io.stdinFd = script->get();
  return runProcess({run.shell}, io);
}

}  // namespace orlavex
