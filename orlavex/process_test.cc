#include "orlavex/process.h"

#include "orlavex/scratch_test.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orlavex {
namespace {

namespace fs = std::filesystem;

using testing_scratch::readFile;
using testing_scratch::writeFile;

class ProcessTest : public testing_scratch::scratchTest {};

// Needs no child: W_EXITCODE(code, sig) builds the raw status waitpid would report, with the exit
// code in the second byte and the signal in the low bits. W_EXITCODE(255, 0) is 0xff00, which
// checkWaitStatus turns back into 255.
TEST(WaitStatusCause, TextsAndDetails) {
  struct row {
    int status;
    base::errorKind kind;
    int code;
    bool core;
    std::string text;
  };
  const row rows[] = {
      {W_EXITCODE(1, 0), base::errorKind::exitStatus, 1, false, "exit status 1"},
      {W_EXITCODE(255, 0), base::errorKind::exitStatus, 255, false, "exit status 255"},
      {W_EXITCODE(0, SIGKILL), base::errorKind::signaled, SIGKILL, false, "signal: killed"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, base::errorKind::signaled, SIGSEGV, true,
       "signal: segmentation fault (core dumped)"},
  };
  EXPECT_TRUE(checkWaitStatus(W_EXITCODE(0, 0)).ok());
  for (const auto& r : rows) {
    auto c = checkWaitStatus(r.status);
    // Fatal on purpose: the lines below read c.error(), which has a meaning only for a failed
    // result.
    ASSERT_FALSE(c.ok()) << r.text;
    EXPECT_EQ(c.error().kind(), r.kind) << r.text;
    EXPECT_EQ(c.error().code(), r.code) << r.text;
    EXPECT_EQ(c.error().coreDumped(), r.core) << r.text;
    EXPECT_EQ(c.error().text(), r.text);
  }
}

TEST_F(ProcessTest, ExitStatusAloneDecides) {
  struct row {
    std::string body;
    std::optional<std::string> text;
  };
  // What a script prints has no say: a complaint on stderr with status 0 is success, and cheerful
  // output with status 3 is a failure.
  const row rows[] = {
      {"exit 0", std::nullopt},
      {"echo 'something went wrong' >&2; exit 0", std::nullopt},
      {"exit 1", "exit status 1"},
      {"echo fine; exit 3", "exit status 3"},
  };
  for (const auto& r : rows) {
    auto c = runProcess({script("s", r.body)});
    if (!r.text) {
      // The streamed message is evaluated only when the expectation fails, so c.error() is not
      // touched on a successful result.
      EXPECT_TRUE(c.ok()) << r.body << ": " << c.error().text();
      continue;
    }
    ASSERT_FALSE(c.ok()) << r.body;
    EXPECT_EQ(c.error().kind(), base::errorKind::exitStatus);
    EXPECT_EQ(c.error().text(), *r.text);
  }
}

// Sets signals to ignored and blocked while a test runs, the way a tool might, to show that
// children still start with defaults.
class hostileSignals {
 public:
  // Blocking affects the calling thread alone, which is enough because a spawned child starts from
  // the mask of the thread that spawns it. The object must therefore be destroyed on the thread
  // that made it.
  explicit hostileSignals(std::initializer_list<int> sigs) : sigs_(sigs) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : sigs_) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      struct sigaction old {};
      ::sigaction(s, &ign, &old);
      // Pushed in the order of sigs_, so saved_[i] belongs to sigs_[i]; the destructor relies on
      // that pairing.
      saved_.push_back(old);
      sigaddset(&set, s);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, &mask_);
  }
  // The mask goes back first, while the signals are still ignored. One that became pending in the
  // meantime is then dropped instead of meeting the restored disposition.
  ~hostileSignals() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    for (size_t i = 0; i < sigs_.size(); ++i) ::sigaction(sigs_[i], &saved_[i], nullptr);
  }

 private:
  std::vector<int> sigs_;
  std::vector<struct sigaction> saved_;
  sigset_t mask_;
};

TEST_F(ProcessTest, SignalEndsWithItsDescriptionEvenIfTheToolIgnoresIt) {
  // What the tool ignores or blocks after it has started is its own business.
  takeStartSignals();
  // Must come after takeStartSignals, which has commandDefaults record the ignored signals once
  // for the whole process. Were these three ignored before that first reading, they would count as
  // ignored from the start, and the shell would survive TERM, INT and HUP.
  hostileSignals hostile{SIGTERM, SIGINT, SIGHUP};
  const std::pair<std::string, std::string> rows[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"INT", "signal: interrupt"},
      {"HUP", "signal: hangup"},
  };
  for (const auto& [name, text] : rows) {
    // $$ is the shell itself, so it signals itself. If the signal were ignored or blocked, the
    // script would reach exit 0 and the run would count as a success.
    auto c = runProcess({script("s", "kill -" + name + " $$\nexit 0")});
    ASSERT_FALSE(c.ok()) << name;
    EXPECT_EQ(c.error().kind(), base::errorKind::signaled);
    EXPECT_FALSE(c.error().coreDumped());
    EXPECT_EQ(c.error().text(), text);
  }
}

TEST_F(ProcessTest, CoreDumpIsReported) {
  std::string pattern = readFile("/proc/sys/kernel/core_pattern");
  // With a leading '|' the kernel pipes the image to a program instead of writing a file, so the
  // result would depend on that program.
  if (pattern.empty() || pattern[0] == '|')
    GTEST_SKIP() << "core dumps go to a program here (core_pattern " << pattern << ")";
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &lim), 0);
  // The script raises its soft limit up to the hard one; a hard limit of 0 leaves nothing to raise
  // it to.
  if (lim.rlim_max == 0) GTEST_SKIP() << "the hard core size limit is 0";
  // The cd makes a relative core pattern land in the scratch directory. A failed preparation ends
  // with status 9, which the check of the error kind below reports as "exit status 9" rather than
  // as a missing core.
  auto c = runProcess({script("s", "cd \"" + dir_ +
                                       "\" || exit 9\n"
                                       "ulimit -S -c \"$(ulimit -H -c)\" || exit 9\n"
                                       "kill -SEGV $$\nexit 0")});
  ASSERT_FALSE(c.ok());
  ASSERT_EQ(c.error().kind(), base::errorKind::signaled) << c.error().text();
  bool coreWritten = false;
  for (const auto& e : fs::directory_iterator(dir_))
    coreWritten |= e.path().filename().string().rfind("core", 0) == 0;
  // Skips only when both signs are missing. A core file without the flag in the wait status still
  // fails the next expectation.
  if (!c.error().coreDumped() && !coreWritten) GTEST_SKIP() << "the kernel wrote no core image here";
  EXPECT_TRUE(c.error().coreDumped());
  EXPECT_EQ(c.error().code(), SIGSEGV);
  EXPECT_EQ(c.error().text(), "signal: segmentation fault (core dumped)");
}

TEST_F(ProcessTest, StandardInputIsTheNullDevice) {
  // The tool's own standard input holds data here, so an inherited one would show.
  std::ofstream(at("data")) << "data\n";
  int data = ::open(at("data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(data, 0);
  int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedIn, 0);
  // dup2 leaves the new descriptor 0 without close-on-exec, so a child whose input was not
  // redirected would really read "data".
  ASSERT_EQ(::dup2(data, 0), 0);
  ::close(data);
  auto c = runProcess({script("s", "if read line; then echo data; else echo eof; fi > \"" +
                                       at("read") + "\"\nreadlink /proc/$$/fd/0 > \"" +
                                       at("fd0") + "\"")});
  ::dup2(savedIn, 0);
  ::close(savedIn);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(readFile(at("read")), "eof\n");
  EXPECT_EQ(readFile(at("fd0")), "/dev/null\n");
}

TEST_F(ProcessTest, StreamsGoWhereTheyAreGivenOrToTheNullDevice) {
  // Read the links before any redirection of the shell's own streams.
  const std::string body = "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                           "[ -t 1 ] || [ -t 2 ] && exit 7\n"
                           "echo \"$o\" > \"" + at("fd1") + "\"; echo \"$e\" > \"" +
                           at("fd2") + "\"";
  auto c = runProcess({script("s", body)});
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(readFile(at("fd1")), "/dev/null\n");
  EXPECT_EQ(readFile(at("fd2")), "/dev/null\n");

  // Both into one file opened for appending, as the log is: interleaved as written.
  int log = ::open(at("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  c = runProcess({"/bin/sh", "-c", "echo out; echo err >&2; echo out2"},
                 processIo{.stdoutFd = log, .stderrFd = log});
  ::close(log);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(readFile(at("log")), "out\nerr\nout2\n");
}

TEST_F(ProcessTest, StandardInputIsReadFromTheGivenFileAtItsOffset) {
  writeFile(at("script"), "skipped\nline two\n", 0600);
  int in = ::open(at("script").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::lseek(in, 8, SEEK_SET), 8);
  auto c = runProcess({"/bin/sh", "-c", "cat > \"" + at("in") + "\""}, processIo{.stdinFd = in});
  ::close(in);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(readFile(at("in")), "line two\n");
}

TEST_F(ProcessTest, ACommandHasNoControllingTerminal) {
  // A session of its own, not the tool's process group: /dev/tty cannot be opened, so a
  // program that would ask there fails at once instead of waiting on the screen.
  auto c = runProcess({script("s", "if ( : </dev/tty ) 2>/dev/null; then echo opened; else echo refused; fi > \"" +
                                       at("tty") + "\" 2>/dev/null\n"
                                       "set -- $(cat /proc/$$/stat); echo $6 > \"" + at("sid") + "\"\n"
                                       "echo $$ > \"" + at("pid") + "\"")});
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(readFile(at("tty")), "refused\n");
  // It leads its own session.
  EXPECT_EQ(readFile(at("sid")), readFile(at("pid")));
}

TEST_F(ProcessTest, OnlyTheStandardStreamsAndTheAptConfigurationReachTheChild) {
  // A descriptor that some other part of the program left inheritable must still not leak.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto c = runProcess({"/bin/sh", "-c", "exec /bin/ls /proc/self/fd > \"" + at("fds") + "\""});
  ::close(leaky);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // 3 is the apt configuration, 4 the directory that ls itself reads.
  EXPECT_EQ(readFile(at("fds")), "0\n1\n2\n3\n4\n");
}

TEST_F(ProcessTest, AptReadsALockWaitFromWhatTheCommandInherits) {
  int out = ::open(at("conf").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto c = runProcess({"/bin/sh", "-c", "cat \"$APT_CONFIG\""}, processIo{.stdoutFd = out});
  ::close(out);
  ASSERT_TRUE(c.ok()) << c.error().text();
  const std::string unset = std::getenv("APT_CONFIG") == nullptr ? "" : std::getenv("APT_CONFIG");
  EXPECT_EQ(readFile(at("conf")), aptConfigText(unset));
}

TEST(ChildEnvironment, LastValueWinsAtItsOwnPosition) {
  const char* env[] = {"A=1", "B=2", "A=3", "C=", "NOEQ", "B=4", "NOEQ", "D=x=y", nullptr};
  // The last indexes are A 2, C 3, B 5, NOEQ 6 and D 7, and the entries come out in that order.
  // "D=x=y" is named D, since the name ends at the first "=".
  std::vector<std::string> want{"A=3", "C=", "B=4", "NOEQ", "D=x=y"};
  EXPECT_EQ(childEnvironment(env), want);
  const char* none[] = {nullptr};
  EXPECT_TRUE(childEnvironment(none).empty());
  EXPECT_TRUE(childEnvironment(nullptr).empty());
}

TEST_F(ProcessTest, ChildGetsEachVariableOnceWithItsLastValue) {
  const char* env[] = {"DUP=first", "KEEP=1", "DUP=second", "DEBIAN_FRONTEND=readline", nullptr};
  environ = const_cast<char**>(env);
  int out = ::open(at("env").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  auto c = runProcess({"/usr/bin/env"}, processIo{.stdoutFd = out});
  environ = savedEnviron_;
  ::close(out);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The administrator's DEBIAN_FRONTEND stays; what keeps the rest unattended follows.
  EXPECT_EQ(readFile(at("env")),
            "KEEP=1\nDUP=second\nDEBIAN_FRONTEND=readline\n"
            "DPKG_FORCE=security-mac,downgrade,confdef,confold\nUCF_FORCE_CONFFOLD=1\n"
            "APT_CONFIG=/proc/self/fd/3\n");
}

TEST(UnattendedEnvironment, AddsOnlyWhatTheAdministratorDidNotSet) {
  struct row {
    std::vector<std::string> given;
    std::string aptConfig;
    std::vector<std::string> want;
  };
  const std::string all[] = {"DEBIAN_FRONTEND=noninteractive",
                             "DPKG_FORCE=security-mac,downgrade,confdef,confold",
                             "UCF_FORCE_CONFFOLD=1"};
  const row rows[] = {
      {{"A=1"}, "/proc/self/fd/3",
       {"A=1", all[0], all[1], all[2], "APT_CONFIG=/proc/self/fd/3"}},
      // Theirs kept as they set them, an empty value included.
      {{"DEBIAN_FRONTEND=dialog", "DPKG_FORCE=", "UCF_FORCE_CONFFNEW=1"}, "",
       {"DEBIAN_FRONTEND=dialog", "DPKG_FORCE=", "UCF_FORCE_CONFFNEW=1"}},
      // Their APT_CONFIG is read through ours, which takes its place.
      {{"APT_CONFIG=/etc/mine.conf", "B=2"}, "/proc/self/fd/3",
       {"B=2", all[0], all[1], all[2], "APT_CONFIG=/proc/self/fd/3"}},
  };
  for (const auto& r : rows) EXPECT_EQ(unattendedEnvironment(r.given, r.aptConfig), r.want);
  EXPECT_NE(aptConfigText("/etc/mine.conf").find("#include \"/etc/mine.conf\";\n"),
            std::string::npos);
  EXPECT_EQ(aptConfigText("").find("#include"), std::string::npos);
  EXPECT_NE(aptConfigText("").find("Binary::apt::DPkg::Lock::Timeout \"600\";"), std::string::npos);
}

TEST_F(ProcessTest, LookupTakesTheFirstExecutableFile) {
  fs::create_directories(at("a/prog"));  // a directory named like the program
  fs::create_directories(at("b"));
  fs::create_directories(at("c"));
  fs::create_directories(at("d"));
  script("b/prog", "exit 0", 0644);  // not executable
  script("c/prog", "exit 0");
  script("d/prog", "exit 0");
  // The first three entries each fail in their own way: no such file, a directory, a file without
  // execute permission. The hit in c must also win over the equally good one in d.
  std::string path = at("missing") + ":" + at("a") + ":" + at("b") + ":" + at("c") + ":" + at("d");
  base::Result<std::string> l = lookPath("prog", path.c_str());
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(*l, at("c/prog"));

  // An absolute hit before a relative entry is fine; the relative entry is never reached.
  fs::current_path(dir_);
  script("prog", "exit 0");
  // Splits into c, an empty entry and ".", and the last two both mean the current directory, where
  // a prog now exists.
  std::string later = at("c") + "::.";
  EXPECT_EQ(lookPath("prog", later.c_str()).value(), at("c/prog"));
}

TEST_F(ProcessTest, LookupFailures) {
  fs::current_path(dir_);
  fs::create_directories(at("sub"));
  script("sed", "exit 0");
  script("sub/sed", "exit 0");
  const std::string notFound = "exec: \"sed\": executable file not found in $PATH";
  const std::string relative =
      "exec: \"sed\": cannot run executable found relative to current directory";
  struct row {
    const char* path;
    base::errorKind kind;
    std::string text;
  };
  std::string absent = at("nothing-here");
  // A wholly empty path finds nothing, though sed lies in the current directory, but an empty
  // entry within a path means that directory. "/nonexistent::" misses in its first entry and then
  // hits "./sed" through the second.
  const row rows[] = {
      {nullptr, base::errorKind::notFound, notFound},
      {"", base::errorKind::notFound, notFound},
      {absent.c_str(), base::errorKind::notFound, notFound},
      {":/nonexistent", base::errorKind::relativeDirectory, relative},
      {"/nonexistent::", base::errorKind::relativeDirectory, relative},
      {".", base::errorKind::relativeDirectory, relative},
      {"sub", base::errorKind::relativeDirectory, relative},
  };
  for (const auto& r : rows) {
    base::Result<std::string> l = lookPath("sed", r.path);
    ASSERT_FALSE(l.ok()) << (r.path ? r.path : "(unset)");
    EXPECT_EQ(l.error().kind(), r.kind) << (r.path ? r.path : "(unset)");
    EXPECT_EQ(l.error().text(), r.text);
  }
  // A name with a slash is taken as written, relative or not.
  base::Result<std::string> slashed = lookPath("./sed", nullptr);
  ASSERT_TRUE(slashed.ok());
  EXPECT_EQ(*slashed, "./sed");
}

TEST_F(ProcessTest, RunUsesThePathOfThisMoment) {
  fs::create_directories(at("bin"));
  // echo is built into the shell, so the script works although PATH holds nothing but this one
  // directory.
  script("bin/tool", "echo > \"" + at("ran") + "\"");
  ::setenv("PATH", at("bin").c_str(), 1);
  EXPECT_TRUE(runProcess({"tool"}).ok());
  EXPECT_TRUE(exists("ran"));

  // Removes the mark of the first run, so that its absence at the end speaks for the second.
  fs::remove(at("ran"));
  ::unsetenv("PATH");
  auto c = runProcess({"tool"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), base::errorKind::notFound);
  EXPECT_FALSE(exists("ran"));
}

TEST_F(ProcessTest, RelativeHitIsNotStarted) {
  fs::current_path(dir_);
  script("sed", "touch \"" + at("ran") + "\"");
  // The leading colon puts the current directory ahead of the real search path. The lookup stops
  // with an error at that hit and does not go on to a sed in a later entry.
  std::string path = ":" + *savedPath_;
  ::setenv("PATH", path.c_str(), 1);
  auto c = runProcess({"sed", "--version"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), base::errorKind::relativeDirectory);
  EXPECT_FALSE(exists("ran"));
}

TEST_F(ProcessTest, ArgumentsArriveOneForOneWithTheNameAsWritten) {
  fs::create_directories(at("bin"));
  // Each argument is followed by a bar, so an empty one shows as two bars in a row, and a split or
  // expanded one would change the text.
  script("bin/show", "printf '%s|' \"$0\" \"$@\" > \"" + at("args") + "\"");
  ::setenv("PATH", at("bin").c_str(), 1);
  ASSERT_TRUE(runProcess({"show", "a b", "", "$HOME", "*"}).ok());
  // A shell script sees its path as $0; the kernel passes the script's path on, so check
  // argv[0] separately with a program that prints it.
  EXPECT_EQ(readFile(at("args")), at("bin/show") + "|a b||$HOME|*|");
  ASSERT_TRUE(runProcess({"/bin/sh", "-c", "printf '%s' \"$0\" > \"" + at("zero") + "\"",
                          "given-name"})
                  .ok());
  EXPECT_EQ(readFile(at("zero")), "given-name");
}

TEST_F(ProcessTest, StartRefusals) {
  std::string plain = script("plain", "exit 0", 0644);
  std::string junk = at("junk");
  // Executable but in no format the kernel knows, so the lookup accepts it and the exec itself
  // fails with ENOEXEC; posix_spawn does not fall back to a shell.
  writeFile(junk, "not a program\n", 0755);
  struct row {
    argv args;
    int err;
    std::string text;
  };
  // Paths with a slash skip the lookup's checks, so the first two rows are refused by the exec.
  // The explicit length 4 keeps the NUL byte in the last argument, which runProcess rejects with
  // EINVAL before it spawns anything.
  const row rows[] = {
      {{plain}, EACCES, "fork/exec " + plain + ": permission denied"},
      {{dir_}, EACCES, "fork/exec " + dir_ + ": permission denied"},
      {{junk}, ENOEXEC, "fork/exec " + junk + ": exec format error"},
      {{"/bin/sh", std::string("-c\0x", 4)}, EINVAL, "fork/exec /bin/sh: invalid argument"},
  };
  for (const auto& r : rows) {
    auto c = runProcess(r.args);
    ASSERT_FALSE(c.ok()) << r.text;
    EXPECT_EQ(c.error().kind(), base::errorKind::startRefused);
    EXPECT_EQ(c.error().code(), r.err);
    EXPECT_EQ(c.error().text(), r.text);
  }
  // The text names the path the lookup found, not the bare name.
  ::setenv("PATH", dir_.c_str(), 1);
  auto c = runProcess({"junk"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "fork/exec " + junk + ": exec format error");
}

TEST_F(ProcessTest, EmptyProgramName) {
  // An empty vector and an empty first element are refused alike, before any lookup, even if
  // further arguments follow.
  for (const argv& a : {argv{}, argv{""}, argv{"", "x"}}) {
    auto c = runProcess(a);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), base::errorKind::noCommand);
    EXPECT_EQ(c.error().text(), "exec: no command");
  }
}

TEST_F(ProcessTest, RunEndsWithItsProcessWhileWhatItLeftGoesOn) {
  auto start = std::chrono::steady_clock::now();
  auto c = runProcess(
      {script("s", "( sleep 1; echo late; echo late > \"" + at("late") + "\" ) &\nexit 0")});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Less than the one second the background part sleeps, so a run that waited for it would fail.
  EXPECT_LT(took, std::chrono::milliseconds(900));
  EXPECT_FALSE(exists("late"));
  // The part left behind writes to its output and finishes its work all the same.
  for (int i = 0; i < 50 && !exists("late"); ++i) ::usleep(100 * 1000);
  // The background part echoes to its stdout before it creates the file. With a pipe whose reader
  // had gone, SIGPIPE would end it at that echo and the file would never appear. The loop above
  // allows it up to five seconds.
  EXPECT_EQ(readFile(at("late")), "late\n");
}

TEST_F(ProcessTest, BackgroundThatLetsGoOfTheOutputDoesNotHoldTheRun) {
  auto start = std::chrono::steady_clock::now();
  auto c = runProcess({script("s", "( exec >/dev/null 2>&1; exec sleep 60 ) &\necho $! > \"" +
                                       at("pid") + "\"\nexit 0")});
  auto took = std::chrono::steady_clock::now() - start;
  std::string pid = readFile(at("pid"));
  // Ends the sleep before an assertion can leave the test, so it does not linger for a minute. The
  // check for empty text keeps std::stoi from throwing when the script wrote no pid.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_LT(took, std::chrono::seconds(30));
}

// The peak resident size of the test process itself, or -1 if the line is missing. substr(6) drops
// "VmHWM:", and std::stol skips the blanks and stops before the unit.
long peakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(ProcessTest, GigabyteOfOutputKeepsMemoryBounded) {
  long before = peakResidentKiB();
  ASSERT_GT(before, 0);
  // 1 GiB, written by the child straight to its null device, so no byte passes through the test
  // process.
  auto c = runProcess({"/usr/bin/head", "-c", "1073741824", "/dev/zero"});
  long after = peakResidentKiB();
  ASSERT_TRUE(c.ok()) << c.error().text();
  RecordProperty("VmHWMGrowthKiB", std::to_string(after - before));
  // 16 * 1024 KiB is 16 MiB, a sixty-fourth of the output, so collecting the output in memory
  // would go far past it.
  EXPECT_LT(after - before, 16 * 1024) << "peak resident set grew by " << after - before << " KiB";
}

}  // namespace
}  // namespace orlavex
