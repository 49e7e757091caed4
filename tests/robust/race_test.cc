// The installer race, run many times: while the tool, as root, downloads and runs its
// installers with TMPDIR in a folder that an unprivileged process can write, that process
// watches the folder and tries to put its own script in place of each download. The shell
// must never run anything but the verified text, and the attacker's script never runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

enum class folder { worldWritable, attackerOwned, symlinkToAttackerOwned };

struct raceCase {
  std::string name;
  folder kind;
};

void PrintTo(const raceCase& c, std::ostream* os) { *os << c.name; }

int rounds() {
  const char* v = std::getenv("ROBUST_RACE_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20;
}

// The attacker, started as root; it drops to nobody itself before it does anything else.
class attacker {
 public:
  attacker(const std::string& dir, const std::string& script, const std::string& stats)
      : stats_(stats) {
    std::string bin = ROBUST_ATTACKER;
    char* argv[] = {bin.data(), const_cast<char*>(dir.c_str()), const_cast<char*>(script.c_str()),
                    const_cast<char*>(stats.c_str()), nullptr};
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, envp) != 0) pid_ = -1;
  }
  ~attacker() { stop(); }
  /// Waits until the attacker watches its folder; false when it never does.
  bool ready() const {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (slurp(stats_) == "ready\n") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  /// Stops it and returns what it reported: "seen N written N replaced N".
  std::string stop() {
    if (pid_ <= 0) return {};
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return slurp(stats_);
  }

 private:
  std::string stats_;
  pid_t pid_ = -1;
};

long field(const std::string& stats, const std::string& key) {
  std::istringstream in(stats);
  std::string k;
  long v = 0;
  while (in >> k >> v)
    if (k == key) return v;
  return 0;
}

class Race : public testing_support::superuserTest<testing::TestWithParam<raceCase>> {};

TEST_P(Race, TheShellRunsOnlyTheVerifiedText) {
  const std::string ohMyZsh = slurp(fixtureRoot() + "/www/ohmyzsh/ohmyzsh/master/tools/install.sh");
  const std::string deno = slurp(fixtureRoot() + "/www/install.sh");
  const std::string bun = slurp(fixtureRoot() + "/www/install");
  long seen = 0, written = 0, replaced = 0;
  for (int round = 0; round < rounds(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    sandbox box;
    ASSERT_EQ(::chmod(box.dir().c_str(), 0711), 0);  // nobody may pass through, not list
    std::string tmpdir;
    const std::string own = box.dir() + "/attacker";
    if (GetParam().kind == folder::worldWritable) {
      tmpdir = box.dir() + "/shared";
      fs::create_directory(tmpdir);
      ASSERT_EQ(::chmod(tmpdir.c_str(), 0777), 0);  // and not sticky
    } else {
      fs::create_directory(own);
      ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
      tmpdir = own;
      if (GetParam().kind == folder::symlinkToAttackerOwned) {
        tmpdir = box.dir() + "/tmp";
        fs::create_directory_symlink(own, tmpdir);
      }
    }
    // Carries the stand-in shells' mark, so that they would really run it.
    const std::string pwned = box.dir() + "/pwned";
    spit(box.dir() + "/evil.sh",
         "# orlavex-e2e-fixture-installer\n/usr/bin/touch '" + pwned + "'\n");

    attacker a(tmpdir, box.dir() + "/evil.sh", box.dir() + "/stats");
    ASSERT_TRUE(a.ready()) << "the attacker did not start";
    ptySession s(box.launchOf(toolBinary(), {"TMPDIR=" + tmpdir}));
    auto status = s.wait(60s);
    std::string stats = a.stop();
    ASSERT_TRUE(status) << s.output();
    EXPECT_EQ(exitCode(*status), 0) << s.output();
    EXPECT_FALSE(fs::exists(pwned)) << "the attacker's script ran as root";
    seen += field(stats, "seen");
    written += field(stats, "written");
    replaced += field(stats, "replaced");

    int shells = 0;
    for (const probeRecord& r : box.probes()) {
      const auto line = r.commandLine();
      if (line == std::vector<std::string>{"sh"}) {
        ++shells;
        EXPECT_EQ(r.get("stdintext"), deno);
      } else if (line == std::vector<std::string>{"bash"}) {
        ++shells;
        EXPECT_EQ(r.get("stdintext"), bun);
      } else if (line.size() >= 3 && line[0] == "sh" && line[1] == "-c" &&
                 line[2].find("orlavex-e2e-fixture-installer") != std::string::npos) {
        ++shells;
        EXPECT_EQ(line[2], ohMyZsh);
      }
    }
    EXPECT_EQ(shells, 3);
    if (HasFailure()) break;
  }
  RecordProperty("rounds", rounds());
  RecordProperty("attackerSaw", std::to_string(seen));
  std::cout << GetParam().name << ": " << rounds() << " rounds; the attacker saw " << seen
            << " entries, wrote into " << written << ", replaced " << replaced << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Installers, Race,
    testing::Values(raceCase{"WorldWritableFolder", folder::worldWritable},
                    raceCase{"AttackerOwnedFolder", folder::attackerOwned},
                    raceCase{"SymlinkToAnAttackerOwnedFolder", folder::symlinkToAttackerOwned}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace robust
