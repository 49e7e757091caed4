// The real binary, started without superuser rights, must refuse before it touches the
// terminal or runs anything; with an argument it answers or refuses before that, for any
// user. Safe to run: nothing here gets as far as the plan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <pty.h>
#include <string>
#include <termios.h>
#include <vector>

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

struct ended {
  int status = -1;
  std::string out, err;
  bool terminalUntouched = false;
};

// Runs the binary with `args`, its standard input a terminal of its own (so a changed
// mode would show) and its outputs two pipes; as an unprivileged user when `asRoot` is
// false.
ended runBinary(const std::string& binary, const std::vector<std::string>& args, bool asRoot) {
  ended r;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
  termios before{};
  ::tcgetattr(master, &before);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Drop to an unprivileged user when the test runs as root; otherwise it already is one.
    if (!asRoot && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(125);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  r.out = readAll(out[0]);
  r.err = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  termios after{};
  ::tcgetattr(master, &after);
  r.terminalUntouched = std::memcmp(&before, &after, sizeof before) == 0;
  ::close(master);
  ::close(slave);
  return r;
}

class Binary : public testing::Test {
 protected:
  void SetUp() override {
    binary_ = reachableCopy(dir_);
    ASSERT_FALSE(binary_.empty());
  }
  void TearDown() override {
    ::unlink(binary_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, binary_;
};

TEST_F(Binary, NonRootGetsOneLineAndStatusOne) {
  ended r = runBinary(binary_, {}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "This script must be run as root.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.terminalUntouched);
}

// Asking for help or the version, or giving an argument it does not know, never starts the
// plan and never touches the terminal, for root as for anyone else. Safe as root: none of
// these gets as far as the plan.
TEST_F(Binary, ArgumentsAreAnsweredWithoutRunningAnything) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string outStart;  // what standard output starts with ("" for nothing at all)
    std::string errStart;
  };
  const row rows[] = {
      {{"--help"}, 0, "Usage: orlavex [--help | --version]\n", ""},
      {{"--version"}, 0, "orlavex ", ""},
      {{"--bogus"}, 2, "", "orlavex: unexpected argument '--bogus'\n\nUsage: orlavex"},
      {{"-h"}, 2, "", "orlavex: unexpected argument '-h'\n"},
      {{"--help", "--version"}, 2, "", "orlavex: unexpected argument '--help'\n"},
      {{""}, 2, "", "orlavex: unexpected argument ''\n"},
  };
  for (bool asRoot : {false, true}) {
    if (asRoot && ::geteuid() != 0) continue;
    for (const auto& r : rows) {
      SCOPED_TRACE((asRoot ? "root: " : "user: ") + (r.args.empty() ? "" : r.args.front()));
      ended e = runBinary(binary_, r.args, asRoot);
      EXPECT_EQ(e.status, r.status);
      EXPECT_EQ(e.out.substr(0, r.outStart.size()), r.outStart) << e.out;
      if (r.outStart.empty()) {
        EXPECT_EQ(e.out, "");
      }
      EXPECT_EQ(e.err.substr(0, r.errStart.size()), r.errStart) << e.err;
      if (r.errStart.empty()) {
        EXPECT_EQ(e.err, "");
      }
      EXPECT_TRUE(e.terminalUntouched);
    }
  }
}

TEST_F(Binary, VersionNamesTheBuildsPinsAndRecordPaths) {
  ended e = runBinary(binary_, {"--version"}, false);
  ASSERT_EQ(e.status, 0);
  // The build's own settings, so that a host's build can be compared with what is served.
  for (const std::string& want :
       {std::string("Caddy repository: ") + ORLAVEX_CADDY_ENDPOINT + "\n",
        std::string("installer ") + ORLAVEX_OHMYZSH_URL + "\n  sha256 " + ORLAVEX_OHMYZSH_SHA256 + "\n",
        std::string("log file: ") + ORLAVEX_LOG_FILE + "\n",
        std::string("state folder: ") + ORLAVEX_STATE_DIR + "\n"})
    EXPECT_NE(e.out.find(want), std::string::npos) << want << "\nin:\n" << e.out;
}

}  // namespace
