// The real binary, started without superuser rights, must refuse before it touches the
// terminal or runs anything. Safe to run: it is started as an unprivileged user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A copy of the binary in a folder anyone may enter: the build tree may sit below a
// folder that only root can open.
std::string reachableCopy(std::string& dir) {
  char tmpl[] = "/tmp/orlavex-refusal-XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  dir = tmpl;
  ::chmod(tmpl, 0755);
  std::string path = dir + "/orlavex";
  int in = ::open(ORLAVEX_BINARY, O_RDONLY | O_CLOEXEC);
  int copy = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  char buf[65536];
  for (ssize_t n; in >= 0 && copy >= 0 && (n = ::read(in, buf, sizeof buf)) > 0;)
    if (::write(copy, buf, static_cast<size_t>(n)) != n) break;
  ::close(in);
  ::close(copy);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Refusal, NonRootGetsOneLineAndStatusOne) {
  std::string dir;
  const std::string binary = reachableCopy(dir);
  ASSERT_FALSE(binary.empty());
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Drop to an unprivileged user when the test runs as root; otherwise it already is one.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    ::execl(binary.c_str(), binary.c_str(), "--ignored-argument", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::string stdoutText = readAll(out[0]);
  std::string stderrText = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unlink(binary.c_str());
  ::rmdir(dir.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(stdoutText, "This script must be run as root.\n");
  EXPECT_EQ(stderrText, "");
}

}  // namespace
