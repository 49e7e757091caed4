/*
 * Runs sessions on real shell commands in a scratch directory and checks what they leave behind:
 * marker files, the log and the failure report. The resume test opens three sessions in turn on
 * the same state folder and log, each destroyed before the next opens, so later ones see only what
 * earlier ones wrote to disk. The lock test forks a child that holds a file lock and measures that
 * a command is delayed until it is released.
 */
#include "orlavex/session.h"

#include "orlavex/scratch_test.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace orlavex {
namespace {

using testing_scratch::readFile;
using testing_scratch::writeFile;

// The session keeps a reference to plan_, so a test that wants another plan assigns it before
// calling open().
class SessionTest : public testing_scratch::scratchTest {
 protected:
  void SetUp() override {
    // Must come first: at() builds on the directory made here, and the commands below embed its
    // paths.
    scratchTest::SetUp();
    // Step "two" fails at its second command until the file "allow" exists.
    plan_ = {{"one", {count("a"), count("b")}},
             {"two", {count("c"), argv{"/bin/sh", "-c", "echo no allow here >&2; test -e '" +
                                                          at("allow") + "'"},
                      count("d")}},
             {"three", {count("e")}}};
  }
  // A command that adds a line to the file `name` each time it runs.
  argv count(const std::string& name) const {
    // Appends rather than overwrites, so the number of lines is the number of runs, across
    // sessions too.
    return {"/bin/sh", "-c", "echo ran >> '" + at(name) + "'"};
  }
  int runs(const std::string& name) const {
    // A command that never ran left no file; that reads as empty text and counts as 0.
    std::string text = readFile(at(name));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::unique_ptr<session> open() {
    // Each setting has a distinct value, so a header that mixed two of them up would not match.
    auto s = session::open(plan_, settings{"https://c", "https://o", "https://d", "https://b",
                                           "oh", "de", "bu"},
                           recordPaths{at("log"), at("state")}, "9.9");
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::vector<step> plan_;
};

TEST_F(SessionTest, ARunStartedAgainGoesOnFromTheFailedCommand) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stepsDone(), 0);
    EXPECT_FALSE(s->perform(0).err);
    stepDoneMsg m = s->perform(1);
    ASSERT_TRUE(m.err);
    EXPECT_EQ(m.err->text(), "two: exit status 1");
    // The cause here lacks the "two: " prefix, which only the message returned by perform()
    // carries. Quotes inside the script come back as '\'' because commandText quotes the argument
    // for a shell.
    EXPECT_EQ(s->failureReport(),
              "Failed: step 2 \"two\", command 2: /bin/sh -c 'echo no allow here >&2; test -e '\\''" +
                  at("allow") + "'\\''' (exit status 1)\n"
                  "Last lines of its output (the whole log: " + at("log") + "):\n"
                  "  no allow here\n");
  }
  // Lets the failing command succeed while its text, by which the state file knows it, stays the
  // same.
  writeFile(at("allow"), "", 0600);
  {
    auto s = open();
    ASSERT_TRUE(s);
    // The first step is done whole; the second goes on at its second command.
    EXPECT_EQ(s->stepsDone(), 1);
    EXPECT_FALSE(s->perform(1).err);
    EXPECT_FALSE(s->perform(2).err);
    // The failure lives in the session object, not on disk, so the earlier run's failure does not
    // show here.
    EXPECT_EQ(s->failureReport(), "");
  }
  EXPECT_EQ(runs("a"), 1);
  EXPECT_EQ(runs("b"), 1);
  EXPECT_EQ(runs("c"), 1);  // not again: it had succeeded
  // Comes after the failing command, so the first run never reached it.
  EXPECT_EQ(runs("d"), 1);
  EXPECT_EQ(runs("e"), 1);
  {
    // Performs nothing, so the end note directly follows the list of skipped commands; the last
    // text searched for below relies on that.
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stepsDone(), 3);
    s->noteEnd("every step done");
  }

  const std::string log = readFile(at("log"));
  // Three runs, each with its header; the second one names what the first had done.
  for (const std::string& want :
       {std::string("==== orlavex 9.9: run started "),
        std::string("==== endpoints: caddy https://c, ohmyzsh https://o, deno https://d, bun https://b\n"),
        std::string("==== digests: ohmyzsh oh, deno de, bun bu\n"),
        std::string("==== state: " + at("state") + "/state: 3 of 6 commands done in earlier runs\n"),
        std::string("---- [1.1] start "), std::string("no allow here\n---- [2.2] end after "),
        std::string(" s: exit status 1\n"),
        std::string("---- [2.1] done in an earlier run: /bin/sh -c 'echo ran >> '\\''" + at("c") +
                    "'\\'''\n"),
        std::string("==== state: " + at("state") + "/state: 6 of 6 commands done in earlier runs\n"
                    "==== commands also get: "),
        // Everything skipped is named once, when the run starts, whole steps included.
        std::string("---- [1.1] done in an earlier run: "),
        std::string("---- [3.1] done in an earlier run: /bin/sh -c 'echo ran >> '\\''" + at("e") +
                    "'\\'''\n==== run ended ")})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\nin:\n" << log;
}

TEST_F(SessionTest, WhatACommandWritesGoesToTheLogAsWritten) {
  // The nonzero exit matters: the output's last lines are kept for the report only when a command
  // fails.
  plan_ = {{"one", {argv{"/bin/sh", "-c", "echo out; echo err >&2; printf '\\033[31mred\\r\\n'; exit 3"}}}};
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->perform(0).err);
  const std::string log = readFile(at("log"));
  // Finding "out" directly before "err" shows that both streams reach the same file in the order
  // written.
  EXPECT_NE(log.find("out\nerr\n\x1b[31mred\r\n---- [1.1] end after "), std::string::npos) << log;
  // Shown escaped, never as the bytes that would move the administrator's terminal.
  const std::string report = s->failureReport();
  EXPECT_NE(report.find("  out\n  err\n  \\e[31mred\\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.find('\x1b'), std::string::npos);
}

TEST_F(SessionTest, OnlyTheLastFifteenLinesAreShown) {
  plan_ = {{"one", {argv{"/bin/sh", "-c", "seq 1 40; exit 1"}}}};
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->perform(0).err);
  std::string want;
  // The last 15 of 40 lines start at 40 - 15 + 1 = 26.
  for (int i = 26; i <= 40; ++i) want += "  " + std::to_string(i) + "\n";
  const std::string report = s->failureReport();
  // Checked first because a shorter report would make the subtraction below wrap round and substr
  // throw.
  ASSERT_GE(report.size(), want.size());
  EXPECT_EQ(report.substr(report.size() - want.size()), want);
  // The suffix comparison would also pass with extra lines before it; this rules out the next
  // older one.
  EXPECT_EQ(report.find("  25\n"), std::string::npos);
}

TEST(CommandText, InstallersAreKnownByURLAndDigest) {
  installerRun run{"https://deno.land/install.sh", "ab12", "sh", scriptDelivery::standardInput, "", {}};
  EXPECT_EQ(commandText(run), "installer https://deno.land/install.sh sha256:ab12");
  run.sha256 = "";
  EXPECT_EQ(commandText(run), "installer https://deno.land/install.sh sha256:''");
  EXPECT_EQ(commandText(argv{"apt", "update", "-y"}), "apt update -y");
}

}  // namespace
}  // namespace orlavex

namespace orlavex {
namespace {

class SessionLockTest : public testing_scratch::scratchTest {};

// `apt update` fails at once on its lists' lock, whatever apt is told about waiting: the
// command waits for it instead, and runs once the other apt is done.
TEST_F(SessionLockTest, ACommandWaitsWhileAnotherAptHoldsItsLists) {
  // The child opens the file without O_CREAT, so it has to exist before the fork.
  writeFile(at("lists.lock"), "", 0640);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The holder has to be another process: fcntl locks never conflict within one process.
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open(at("lists.lock").c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    // Start and length stay zero, which for fcntl means the whole file.
    l.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &l) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::usleep(1500 * 1000);  // an apt-daily update, short
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // Waits until the lock is held. If the child fails to take it, it exits without writing and the
  // read returns 0, which fails the test instead of hanging it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // Declared before the session so that it is destroyed after it.
  std::vector<step> plan{{"one", {argv{"/bin/sh", "-c", "echo ran > '" + at("ran") + "'"}}}};
  auto s = session::open(plan, settings{}, recordPaths{at("log"), at("state")}, "1",
                         at("lists.lock"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*s)->perform(0).err);
  // The holder sleeps 1.5 s from just after its signal; asking for only 1 s leaves room for
  // opening the session before the clock starts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(readFile(at("ran")), "ran\n");
  EXPECT_NE(readFile(at("log")).find("---- [1.1] waiting up to 600 s: " + at("lists.lock") +
                                     " is locked by process " + std::to_string(holder) + "\n"),
            std::string::npos)
      << readFile(at("log"));
}

}  // namespace
}  // namespace orlavex
