/*
 * Runs steps as real child processes in a scratch directory and reads marker files to tell which
 * commands were started. Hand-written plans cover stopping, error wrapping and the index limits.
 * The later tests take the planned steps and redirect their arguments and PATH to check how
 * programs are looked up. They can change PATH and the working directory freely because the
 * fixture restores both after each test.
 */
#include "orlavex/runner.h"

#include "orlavex/scratch_test.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orlavex {
namespace {

namespace fs = std::filesystem;

class RunnerTest : public testing_scratch::scratchTest {
 protected:
  /// A command that leaves a marker file and then exits with `status`.
  argv mark(const std::string& name, int status = 0) const {
    // The marker is created before the exit, so it exists even for a non-zero status: a missing
    // marker means the command was not started.
    return {"/bin/sh", "-c", ": > \"" + at(name) + "\"; exit " + std::to_string(status)};
  }
};

TEST_F(RunnerTest, StepStopsAtTheFirstFailure) {
  std::vector<step> plan{{"Installing Caddy",
                          {mark("1"), mark("2"), mark("3"), mark("4", 100), mark("5")}}};
  stepDoneMsg m = performStep(plan, 0);
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->text(), "Installing Caddy: exit status 100");
  EXPECT_EQ(m.err->kind(), base::errorKind::exitStatus);
  EXPECT_EQ(m.err->code(), 100);
  // Wrapping keeps the original error as the cause, whose text lacks the step name.
  ASSERT_NE(m.err->cause(), nullptr);
  EXPECT_EQ(m.err->cause()->text(), "exit status 100");
  for (const char* n : {"1", "2", "3", "4"}) EXPECT_TRUE(exists(n)) << n;
  EXPECT_FALSE(exists("5"));
}

TEST_F(RunnerTest, StepSucceedsWhenEveryCommandDoes) {
  // A step without commands never enters the loop in performStep and so counts as success.
  std::vector<step> plan{{"empty", {}}, {"two", {mark("a"), mark("b")}}};
  EXPECT_FALSE(performStep(plan, 0).err);
  EXPECT_FALSE(performStep(plan, 1).err);
  EXPECT_TRUE(exists("a"));
  EXPECT_TRUE(exists("b"));
}

TEST_F(RunnerTest, IndexPastTheEndSucceedsWithoutRunningAnything) {
  std::vector<step> plan;
  // All nine steps write the same marker, so one check shows whether any of them ran.
  for (int i = 0; i < 9; ++i) plan.push_back({"step " + std::to_string(i), {mark("ran")}});
  for (int64_t index : {9, 10, 1000}) {
    EXPECT_FALSE(performStep(plan, index).err) << index;
    EXPECT_FALSE(exists("ran")) << index;
  }
  auto n = static_cast<int64_t>(steps().size());
  ASSERT_EQ(n, 9);
  // These are the real steps, so the indexes start at n: a smaller one would run commands on the
  // machine.
  for (int64_t index : {n, n + 1}) {
    term::Cmd cmd = runStep(index);
    // The command is callable even for a bad index, because the range is checked only when it is
    // called.
    ASSERT_TRUE(cmd);
    term::Msg msg = cmd();
    const auto* done = std::any_cast<stepDoneMsg>(&msg);
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE(done->err);
  }
}

TEST_F(RunnerTest, InstallerFailureIsWrappedWithTheStepName) {
  std::ofstream(at("install.sh")) << ": > '" << at("ran") << "'\n";
  std::vector<step> plan{
      {"Installing Deno",
       {installerRun{"file://" + at("install.sh"), "", "sh", scriptDelivery::standardInput, "", {}},
        mark("after")}}};
  stepDoneMsg m = performStep(plan, 0);
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->text(), "Installing Deno: installer digest mismatch");
  EXPECT_EQ(m.err->kind(), base::errorKind::digestMismatch);
  // No "ran" means the script was refused before it started; no "after" means the step ended
  // there.
  EXPECT_FALSE(exists("ran"));
  EXPECT_FALSE(exists("after"));
}

// The real first steps, with PATH arranged so that nothing of the machine is touched.
std::vector<step> realPlanOn(const std::string& conf) {
  std::vector<step> plan = makeSteps(builtInSettings());
  // Replacing the last argument points each command at the scratch file. std::get throws if a
  // command of this step is not an argv.
  for (auto& c : plan[0].cmds) std::get<argv>(c).back() = conf;
  return plan;
}

TEST_F(RunnerTest, WithoutSearchPathTheFirstStepFindsNoSed) {
  std::ofstream(at("needrestart.conf")) << "#$nrconf{kernelhints} = -1;\n";
  auto plan = realPlanOn(at("needrestart.conf"));
  for (bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("PATH");
    } else {
      ::setenv("PATH", "", 1);
    }
    stepDoneMsg m = performStep(plan, 0);
    ASSERT_TRUE(m.err);
    EXPECT_EQ(m.err->text(),
              "Configuring needrestart: exec: \"sed\": executable file not found in $PATH");
    EXPECT_EQ(m.err->kind(), base::errorKind::notFound);
  }
  std::ifstream in(at("needrestart.conf"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "#$nrconf{kernelhints} = -1;");
}

TEST_F(RunnerTest, SedInTheCurrentDirectoryIsNotStarted) {
  fs::current_path(dir_);
  script("sed", ": > '" + at("ran") + "'");
  // The leading colon makes an empty first entry, which stands for the current directory, so the
  // sed script there comes before the system's sed.
  std::string path = ":" + savedPath_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  stepDoneMsg m = performStep(realPlanOn(at("needrestart.conf")), 0);
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->text(),
            "Configuring needrestart: exec: \"sed\": cannot run executable found relative to "
            "current directory");
  EXPECT_EQ(m.err->kind(), base::errorKind::relativeDirectory);
  EXPECT_FALSE(exists("ran"));
}

TEST_F(RunnerTest, MissingProgramLaterInAStepNamesIt) {
  fs::create_directories(at("bin"));
  // The script uses only a shell built-in and names its interpreter by full path, so it works
  // although PATH holds nothing but bin.
  script("bin/ln", ": > '" + at("ln-ran") + "'");
  ::setenv("PATH", at("bin").c_str(), 1);
  // Program names as planned; arguments that would touch nothing even if started.
  std::vector<step> plan = makeSteps(builtInSettings());
  std::get<argv>(plan[1].cmds[0]) = {"ln", "-fs", "/usr/share/zoneinfo/US/Pacific",
                                     at("localtime")};
  std::get<argv>(plan[1].cmds[1]) = {"dpkg-reconfigure", "--help"};
  stepDoneMsg m = performStep(plan, 1);
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->text(),
            "Setting timezone to US Pacific: exec: \"dpkg-reconfigure\": executable file not "
            "found in $PATH");
  // The first command ran before the second was found missing: programs are looked up as each
  // command's turn comes, not for the whole step beforehand.
  EXPECT_TRUE(exists("ln-ran"));
}

}  // namespace
}  // namespace orlavex
