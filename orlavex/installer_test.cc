#include "orlavex/installer.h"

#include "orlavex/scratch_test.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace orlavex {
namespace {

namespace fs = std::filesystem;

using testing_scratch::readFile;

// The expected digests come from the system's own tool, not from the code under test.
std::string sha256sum(const std::string& path) {
  std::string cmd = "/usr/bin/sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[65] = {};
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A scratch directory holds the served script and what it records; TMPDIR points at an
// empty directory of its own so that a left-behind temporary file shows.
class InstallerTest : public testing_scratch::scratchTest {
 protected:
  void SetUp() override {
    scratchTest::SetUp();
    tmp_ = dir_ + "/tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }

  /// Serves a script that records its $0 and arguments, what its standard input is and
  /// that file's mode, and how many files the temporary directory holds.
  std::string serve(const std::string& extra = "") {
    std::string path = dir_ + "/install.sh";
    std::ofstream(path) << "printf '%s|' \"$0\" \"$@\" > '" << dir_ << "/args'\n"
                        << "readlink /proc/$$/fd/0 > '" << dir_ << "/stdin'\n"
                        << "stat -L -c %a /proc/$$/fd/0 > '" << dir_ << "/mode'\n"
                        << "ls -A \"$TMPDIR\" | wc -l > '" << dir_ << "/count'\n"
                        << extra;
    return path;
  }
  installerRun run(const std::string& file, std::string digest, handOver form) {
    return installerRun{"file://" + file, std::move(digest), "sh", form, "", {"--unattended"}};
  }
  bool ran() const { return fs::exists(dir_ + "/args"); }
  std::string recorded(const std::string& name) const { return readFile(dir_ + "/" + name); }
  bool tmpEmpty() const { return fs::is_empty(tmp_); }

  std::string tmp_;
};

TEST_F(InstallerTest, CommandStringFormRunsTheTextWithNameAndArguments) {
  std::string file = serve();
  auto c = runInstaller(run(file, sha256sum(file), handOver::commandString));
  ASSERT_FALSE(c) << c->text;
  EXPECT_EQ(recorded("args"), "|--unattended|");
  EXPECT_EQ(recorded("stdin"), "/dev/null\n");
  // The temporary file has lost its name before anything runs, so a run that ends in the
  // middle of an installer leaves nothing behind.
  EXPECT_EQ(recorded("count"), "0\n");
  EXPECT_TRUE(tmpEmpty());

  installerRun named = run(file, upper(sha256sum(file)), handOver::commandString);
  named.scriptName = "installer";
  named.scriptArgs = {"a b", "", "$HOME"};
  c = runInstaller(named);
  ASSERT_FALSE(c) << c->text;
  EXPECT_EQ(recorded("args"), "installer|a b||$HOME|");
}

TEST_F(InstallerTest, StandardInputFormReadsTheTemporaryFile) {
  std::string file = serve();
  auto c = runInstaller(run(file, upper(sha256sum(file)), handOver::standardInput));
  ASSERT_FALSE(c) << c->text;
  EXPECT_EQ(recorded("args"), "sh|");
  EXPECT_EQ(recorded("stdin").rfind(tmp_ + "/orlavex-installer-", 0), 0u) << recorded("stdin");
  EXPECT_TRUE(recorded("stdin").ends_with(" (deleted)\n")) << recorded("stdin");
  EXPECT_EQ(recorded("mode"), "600\n");
  EXPECT_EQ(recorded("count"), "0\n");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallerTest, WithoutTmpdirTheFileGoesToTmp) {
  ::unsetenv("TMPDIR");
  std::string file = serve();
  auto c = runInstaller(run(file, sha256sum(file), handOver::standardInput));
  ASSERT_FALSE(c) << c->text;
  std::string in = recorded("stdin");
  EXPECT_EQ(in.rfind("/tmp/orlavex-installer-", 0), 0u) << in;
  EXPECT_FALSE(fs::exists(in.substr(0, in.size() - 1)));
}

TEST_F(InstallerTest, DigestMismatchRunsNothing) {
  std::string file = serve();
  std::string good = sha256sum(file);
  std::string wrong = good;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  std::string nonHex = good;
  nonHex[63] = 'g';
  const std::pair<std::string, std::string> rows[] = {
      {"other digest", wrong},
      {"empty", ""},
      {"short", good.substr(0, 63)},
      {"long", good + "0"},
      {"non-hex", nonHex},
      {"padded", " " + good},
  };
  for (auto form : {handOver::commandString, handOver::standardInput}) {
    for (const auto& [label, digest] : rows) {
      auto c = runInstaller(run(file, digest, form));
      ASSERT_TRUE(c) << label;
      EXPECT_EQ(c->kind, causeKind::digestMismatch) << label;
      EXPECT_EQ(c->text, "installer digest mismatch") << label;
      EXPECT_FALSE(ran()) << label;
      EXPECT_TRUE(tmpEmpty()) << label;
    }
  }
}

TEST_F(InstallerTest, TamperedDownloadRunsNothing) {
  std::string file = serve();
  std::string digest = sha256sum(file);
  std::ofstream(file, std::ios::app) << "echo tampered\n";
  auto c = runInstaller(run(file, digest, handOver::commandString));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "installer digest mismatch");
  EXPECT_FALSE(ran());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallerTest, DownloadFailureEndsWithItsCause) {
  std::string digest = sha256sum(serve());
  auto c = runInstaller(run(dir_ + "/missing.sh", digest, handOver::commandString));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, causeKind::exitStatus);
  EXPECT_EQ(c->code, 37);  // curl: the file could not be read
  EXPECT_EQ(c->text, "exit status 37");
  EXPECT_FALSE(ran());
  EXPECT_TRUE(tmpEmpty());

  ::setenv("PATH", dir_.c_str(), 1);
  c = runInstaller(run(serve(), digest, handOver::standardInput));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "exec: \"curl\": executable file not found in $PATH");
  EXPECT_FALSE(ran());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallerTest, ScriptFailureIsTheRunsFailure) {
  std::string file = serve("exit 5\n");
  auto c = runInstaller(run(file, sha256sum(file), handOver::standardInput));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, causeKind::exitStatus);
  EXPECT_EQ(c->text, "exit status 5");
  EXPECT_TRUE(ran());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallerTest, TemporaryFileThatCannotBeCreated) {
  std::string missing = dir_ + "/no-such-dir";
  ::setenv("TMPDIR", missing.c_str(), 1);
  std::string file = serve();
  auto c = runInstaller(run(file, sha256sum(file), handOver::commandString));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, causeKind::io);
  EXPECT_EQ(c->code, ENOENT);
  EXPECT_EQ(c->text, "installer temporary file: no such file or directory");
  EXPECT_FALSE(ran());
}

}  // namespace
}  // namespace orlavex
