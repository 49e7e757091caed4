#include "orlavex/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace orlavex {

namespace {

constexpr char kNewName[] = "state.new";
// A state file is a few kilobytes; anything far larger is not one.
constexpr off_t kStateLimit = 1024 * 1024;

constexpr char kHeader[] =
    "# Commands of the orlavex plan done on this server, in plan order. A run skips them and\n"
    "# starts at the first command not listed here; remove this file to run every step again.\n";

base::Error failure(const std::string& what, int err) {
  return base::Error::wrap(what, base::Error::fromErrno(err));
}

base::Result<std::string> readState(int dir, const std::string& path) {
  base::Fd fd(::openat(dir, kStateFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return failure("state file " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure("state file " + path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kStateLimit)
    return base::Error("state file " + path + ": not a state file (not a regular file of at most 1 MiB)");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = base::retryEintr(
        [&] { return ::pread(fd.get(), text.data() + have, text.size() - have, static_cast<off_t>(have)); });
    if (n < 0) return failure("state file " + path, errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  text.resize(have);
  return text;
}

}  // namespace

std::string journal::recordLine(size_t step, size_t command, const std::string& text) {
  return std::to_string(step) + "." + std::to_string(command) + " " + text;
}

base::Result<journal> journal::open(const std::string& dir, std::vector<std::string> keys) {
  const std::string what = "state folder " + dir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(what, errno);
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failure(what, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(what, errno);
  // What it holds decides which commands run as root: only root may change it.
  if (st.st_uid != ::geteuid())
    return base::Error(what + ": owned by user " + std::to_string(st.st_uid) + ", not by the tool's user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return failure(what, errno);
  // Two runs at once would run the plan twice over.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Error(what + ": another orlavex run is using it");
    return failure(what, errno);
  }

  const std::string path = dir + "/" + kStateFileName;
  base::Result<std::string> text = readState(fd.get(), path);
  if (!text.ok()) return text.error();
  std::unordered_set<std::string_view> done;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.front() != '#') done.insert(line);
  }
  size_t first = 0;
  while (first < keys.size() && done.contains(keys[first])) ++first;
  return journal(std::move(fd), dir, std::move(keys), first);
}

base::Result<> journal::record(size_t done) {
  const std::string what = "state file " + path();
  std::string text = kHeader;
  for (size_t i = 0; i <= done && i < keys_.size(); ++i) {
    text += keys_[i];
    text += '\n';
  }
  // A leftover of a crash between the write and the rename, or something planted: either
  // way not opened, but replaced by a file made here.
  if (::unlinkat(dir_.get(), kNewName, 0) != 0 && errno != ENOENT) return failure(what, errno);
  base::Fd fd(::openat(dir_.get(), kNewName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failure(what, errno);
  if (auto w = base::writeAll(fd.get(), text.data(), text.size()); !w.ok())
    return base::Error::wrap(what, w.error());
  if (::fsync(fd.get()) != 0) return failure(what, errno);
  fd.reset();
  if (::renameat(dir_.get(), kNewName, dir_.get(), kStateFileName) != 0) return failure(what, errno);
  // The rename itself reaches the disk only with its folder.
  if (::fsync(dir_.get()) != 0) return failure(what, errno);
  firstToRun_ = std::max(firstToRun_, done + 1);
  return {};
}

}  // namespace orlavex
