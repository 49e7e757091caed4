// A run started again: what the state file lets it skip, what a killed run leaves, and what
// the commands can and cannot reach while they run.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "tests/e2e/expected.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/screen.h"
#include "tests/superuser.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testing_support::exitCode;
using testing_support::ptySession;

std::string listing(const std::vector<record>& records) {
  std::string out;
  for (const auto& r : records) out += describe(r) + "\n";
  return out;
}

std::vector<record> slice(const std::vector<record>& v, size_t from, size_t to = SIZE_MAX) {
  to = std::min(to, v.size());
  return from >= to ? std::vector<record>{} : std::vector<record>(v.begin() + from, v.begin() + to);
}

class Resume : public testing_support::superuserTest<> {
 protected:
  std::vector<record> recorded() {
    auto r = box.records();
    EXPECT_TRUE(r) << "malformed log";
    return r ? *r : std::vector<record>{};
  }
  sandbox box;
};

// The plan's records up to and including `apt update -y`, the fourth command of step 5.
size_t throughCaddyUpdate() {
  const auto plan = planRecords();
  for (size_t i = 0; i < plan.size(); ++i)
    if (plan[i] == record{"apt", "update", "-y"}) return i + 1;
  return 0;
}

TEST_F(Resume, ARunStartedAgainFinishesWhatAFailedRunLeft) {
  toolRun failing;
  failing.env = {"E2E_FAIL_MATCH=apt update -y"};
  auto first = runToEnd(box, failing);
  ASSERT_TRUE(first.status) << first.output;
  EXPECT_EQ(exitCode(*first.status), 1);
  const size_t upTo = throughCaddyUpdate();
  ASSERT_GT(upTo, 0u);
  EXPECT_EQ(recorded(), firstRecords(upTo)) << listing(recorded());

  // Again, the fault gone: it starts at the failed command, with the four steps done shown
  // checked from its first frame, and goes on to the end.
  toolRun slowUpdate;
  // The resumed command takes a moment, so the first frame is painted while it runs.
  slowUpdate.env = {"E2E_SLEEP_MATCH=apt update -y", "E2E_SLEEP_SECONDS=0.5"};
  auto second = runToEnd(box, slowUpdate);
  ASSERT_TRUE(second.status) << second.output;
  EXPECT_EQ(exitCode(*second.status), 0);
  const auto all = recorded();
  EXPECT_EQ(slice(all, upTo), slice(planRecords(), upTo - 1)) << listing(slice(all, upTo));
  auto frames = paintedFrames(second.output);
  ASSERT_FALSE(frames.empty());
  screen firstFrame(24, 80);
  firstFrame.feed(frames.front());
  const auto rows = firstFrame.rows();
  ASSERT_GE(rows.size(), 7u) << frames.front();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i + 2], "  \u2713 " + stepNames()[i]);
  EXPECT_NE(rows[6].find("Installing Caddy"), std::string::npos) << rows[6];
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const std::string& r) { return r.ends_with(" 44%  4/9"); }))
      << frames.front();
  screen last(24, 80);
  last.feed(second.output);
  int top = 0;
  EXPECT_EQ(rowsAboveCursor(last, 15, top), successRows(80, 35));
  EXPECT_EQ(second.afterEnd, "");

  // A third time: everything is done, nothing runs, the complete screen, status 0.
  const size_t before = recorded().size();
  auto third = runToEnd(box, toolRun{});
  ASSERT_TRUE(third.status) << third.output;
  EXPECT_EQ(exitCode(*third.status), 0);
  EXPECT_EQ(recorded().size(), before) << listing(slice(recorded(), before));
  screen done(24, 80);
  done.feed(third.output);
  EXPECT_EQ(rowsAboveCursor(done, 15, top), successRows(80, 35));

  // The log tells each run apart and says what was skipped.
  const std::string log = slurp(box.dir() + "/orlavex.log");
  EXPECT_NE(log.find("---- [5.4] end after "), std::string::npos);
  EXPECT_NE(log.find("---- [5.3] done in an earlier run: sh -c "), std::string::npos);
  EXPECT_NE(log.find("==== run ended "), std::string::npos);
  EXPECT_NE(log.find(": 18 of 18 commands done in earlier runs\n"), std::string::npos) << log;
}

// Killed outright while a command runs (SIGKILL: no chance to write anything), the run
// leaves a state from which the next one completes, doing again only that command.
TEST_F(Resume, AKilledRunLosesAtMostTheCommandThatWasRunning) {
  const auto plan = planRecords();
  // Points across the plan: its first commands, each installer's download and the shell it
  // is handed to, and the last command. (A record that a fixture script makes of itself is
  // no point of its own: it comes and goes inside its shell's run.)
  std::vector<size_t> points = {0, 1, 2, plan.size() - 1};
  for (size_t i = 1; i + 1 < plan.size(); ++i)
    if (plan[i].front() == "curl" || plan[i - 1].front() == "curl") points.push_back(i);
  for (size_t k : points) {
    SCOPED_TRACE("killed while record " + std::to_string(k) + " runs: " + describe(plan[k]));
    sandbox fresh;
    toolRun slow;
    // Every command takes a moment, so the kill lands while the k-th runs.
    slow.env = {"E2E_SLEEP_MATCH=*", "E2E_SLEEP_SECONDS=0.2"};
    {
      ptySession s(ptyFor(fresh, slow));
      ASSERT_TRUE(s.waitUntil(
          [&] {
            auto r = fresh.records();
            return r && r->size() > k;
          },
          30s))
          << s.output();
      s.signal(SIGKILL);
      ASSERT_TRUE(s.wait(10s));
    }
    // Let the command that was running finish on its own, as it would on a server (a
    // shell goes on with its script).
    std::this_thread::sleep_for(400ms);
    auto killed = fresh.records();
    ASSERT_TRUE(killed);
    ASSERT_GE(killed->size(), k + 1) << listing(*killed);
    EXPECT_EQ(*killed, slice(plan, 0, killed->size()));
    auto again = runToEnd(fresh, toolRun{});
    ASSERT_TRUE(again.status) << again.output;
    EXPECT_EQ(exitCode(*again.status), 0) << again.output;
    auto all = fresh.records();
    ASSERT_TRUE(all);
    // The second run begins with the command that was running when the first was killed:
    // everything before it once, it twice, everything after it once.
    // An installer is one command from its download on: killed in its shell, the next run
    // downloads it again.
    const size_t start = k > 0 && plan[k - 1].front() == "curl" ? k - 1 : k;
    EXPECT_EQ(slice(*all, killed->size()), slice(plan, start))
        << listing(slice(*all, killed->size()));
  }
}

TEST_F(Resume, ACommandCannotReachTheToolsTerminal) {
  toolRun run;
  // The first command tries what gpg does when it wants an answer: write to /dev/tty.
  run.env = {"E2E_TTY_MATCH=apt install zsh -y"};
  auto r = runToEnd(box, run);
  ASSERT_TRUE(r.status) << r.output;
  EXPECT_EQ(exitCode(*r.status), 0);
  EXPECT_EQ(r.output.find("Overwrite?"), std::string::npos) << r.output;
  const std::string log = slurp(box.dir() + "/orlavex.log");
  EXPECT_NE(log.find("apt install zsh -y: /dev/tty refused\n"), std::string::npos) << log;
  screen s(24, 80);
  s.feed(r.output);
  int top = 0;
  EXPECT_EQ(rowsAboveCursor(s, 15, top), successRows(80, 35));
  EXPECT_EQ(top, 0);
}


using testing_support::sha256sum;

struct ending {
  const char* name;
  std::string keys;
  int sig;
  int status;
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

class EndedWhileAScriptRuns : public testing_support::superuserTest<testing::TestWithParam<ending>> {};

// A standard-input installer far larger than a pipe holds, still running when the tool
// ends: the shell has the whole verified script and runs every line of it, the last too.
TEST_P(EndedWhileAScriptRuns, TheShellStillRunsEveryLine) {
  sandbox box;
  namespace fs = std::filesystem;
  const std::string www = box.dir() + "/www";
  fs::copy(fixtureRoot() + "/www", www, fs::copy_options::recursive);
  const std::string marks = box.dir() + "/marks";
  std::string script = "/bin/sleep 1\n";
  int lines = 0;
  while (script.size() < 200 * 1024) {
    script += "/usr/bin/printf '%s\\n' 'line " + std::to_string(++lines) +
              " of the verified script' >> '" + marks + "'\n";
  }
  script += "/usr/bin/printf 'last\\n' >> '" + marks + "'\n";
  std::ofstream(www + "/install.sh") << script;
  toolRun run;
  run.env = {"ORLAVEX_TEST_ENDPOINT=file://" + www,
             "ORLAVEX_TEST_DENO_SHA256=" + sha256sum(www + "/install.sh")};
  ptySession s(ptyFor(box, run));
  ASSERT_TRUE(s.waitUntil(
      [&] {
        auto r = box.records();
        return r && !r->empty() && r->back() == record{"sh"};
      },
      30s))
      << s.output();
  if (!GetParam().keys.empty()) s.type(GetParam().keys);
  if (GetParam().sig != 0) s.signal(GetParam().sig);
  auto status = s.wait(10s);
  ASSERT_TRUE(status) << s.output();
  EXPECT_EQ(exitCode(*status), GetParam().status);
  // The shell goes on after the tool: wait for its last line.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string got;
  while (std::chrono::steady_clock::now() < deadline) {
    got = slurp(marks);
    if (got.ends_with("last\n")) break;
    std::this_thread::sleep_for(50ms);
  }
  std::string want;
  for (int i = 1; i <= lines; ++i) want += "line " + std::to_string(i) + " of the verified script\n";
  want += "last\n";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the script ran cut short: " << got.size() << " of " << want.size()
                           << " bytes of marks";
}

INSTANTIATE_TEST_SUITE_P(Installers, EndedWhileAScriptRuns,
                         testing::Values(ending{"Q", "q", 0, 130}, ending{"Sigterm", "", SIGTERM, 143}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
