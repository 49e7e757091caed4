#include "orlavex/installer.h"

#include "orlavex/scratch_test.h"
#include "tests/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace orlavex {
namespace {

namespace fs = std::filesystem;

using testing_scratch::readFile;


using testing_support::sha256sum;

// Makes an upper-case pin, which the digest check must accept too. toupper is undefined for
// negative values other than EOF, hence the unsigned char.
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
    // printf repeats its format for each argument, so a bar closes every one and even an empty
    // argument shows. $$ is the shell's own process, so the notes describe the input the shell was
    // given. `extra` comes last: a script that fails there has already left its args file.
    std::string path = dir_ + "/install.sh";
    std::ofstream(path) << "printf '%s|' \"$0\" \"$@\" > '" << dir_ << "/args'\n"
                        << "readlink /proc/$$/fd/0 > '" << dir_ << "/stdin'\n"
                        << "stat -L -c %a /proc/$$/fd/0 > '" << dir_ << "/mode'\n"
                        << "ls -A \"$TMPDIR\" | wc -l > '" << dir_ << "/count'\n"
                        << extra;
    return path;
  }
  installerRun run(const std::string& file, std::string digest, scriptDelivery form) {
    // The empty name and --unattended reach the script in the command string form only; the
    // standard input form starts the shell with no arguments.
    return installerRun{"file://" + file, std::move(digest), "sh", form, "", {"--unattended"}};
  }
  bool ran() const { return fs::exists(dir_ + "/args"); }
  std::string recorded(const std::string& name) const { return readFile(dir_ + "/" + name); }
  bool tmpEmpty() const { return fs::is_empty(tmp_); }

  std::string tmp_;
};

TEST_F(InstallerTest, CommandStringFormRunsTheTextWithNameAndArguments) {
  std::string file = serve();
  auto c = runInstaller(run(file, sha256sum(file), scriptDelivery::commandString));
  ASSERT_TRUE(c.ok()) << c.error().text();
  // After sh -c and the text, the next argument becomes $0; here it is empty, hence the leading
  // bar.
  EXPECT_EQ(recorded("args"), "|--unattended|");
  EXPECT_EQ(recorded("stdin"), "/dev/null\n");
  // The temporary file has lost its name before anything runs, so a run that ends in the
  // middle of an installer leaves nothing behind.
  EXPECT_EQ(recorded("count"), "0\n");
  EXPECT_TRUE(tmpEmpty());

  installerRun named = run(file, upper(sha256sum(file)), scriptDelivery::commandString);
  named.scriptName = "installer";
  // A space, an empty argument and a dollar sign show that no shell splits or expands the
  // arguments on their way; the empty one appears as two bars in a row.
  named.scriptArgs = {"a b", "", "$HOME"};
  c = runInstaller(named);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(recorded("args"), "installer|a b||$HOME|");
}

TEST_F(InstallerTest, StandardInputFormGetsTheVerifiedTextAsASealedFileInMemory) {
  // The script tries to append to its own standard input; the write seal makes that fail, so the
  // else branch reports "sealed".
  std::string file = serve("if printf x >> /proc/$$/fd/0; then echo changed; else echo sealed; fi"
                           " > '" + dir_ + "/write' 2>/dev/null\n"
                           "cat > '" + dir_ + "/rest'\n");
  auto c = runInstaller(run(file, upper(sha256sum(file)), scriptDelivery::standardInput));
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A shell that reads its script from standard input has its own name as $0.
  EXPECT_EQ(recorded("args"), "sh|");
  // In the tool's memory: no file on disk, hence no name anyone else could reach, and
  // sealed, so that nobody can change the script the shell is reading.
  EXPECT_EQ(recorded("stdin").rfind("/memfd:orlavex-installer", 0), 0u) << recorded("stdin");
  EXPECT_EQ(recorded("write"), "sealed\n");
  EXPECT_EQ(recorded("count"), "0\n");
  // The shell has read the script up to the cat, which takes what follows: nothing.
  EXPECT_EQ(recorded("rest"), "");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallerTest, TheOutputTellsTheSizeAndBothDigests) {
  std::string file = serve("echo from the script\n");
  const std::string digest = sha256sum(file);
  const std::string size = std::to_string(fs::file_size(file));
  const std::string other(64, 'a');
  struct row {
    std::string pinned;
    std::string verdict;
  };
  const row rows[] = {{digest, ": match\n"}, {other, ": MISMATCH, not run\n"}};
  for (const auto& r : rows) {
    // The file is opened for appending, so the first row's output would otherwise stay in front of
    // the second's.
    fs::remove(dir_ + "/out");
    int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    (void)runInstaller(run(file, r.pinned, scriptDelivery::standardInput), out);
    ::close(out);
    std::string line = "orlavex: downloaded file://" + file + ": " + size + " bytes, SHA-256 " +
                       digest + "; expected " + r.pinned + r.verdict;
    // The digest line comes before the script's own output, and on a mismatch it stands alone, as
    // no shell starts.
    std::string want = r.pinned == digest ? line + "from the script\n" : line;
    EXPECT_EQ(readFile(dir_ + "/out"), want);
  }
}

// curl on PATH becomes a spy that notes what its standard output is, then runs the real
// curl; `after` runs in the spy once the real curl has written the download.
std::string curlSpy(const std::string& dir, const std::string& after = "") {
  // Inside $( ) the standard output is a pipe, but $$ still names the spy itself, so both notes
  // describe the file handed to curl, before anything is written to it. The real curl is called by
  // its full path, or the spy would find itself on PATH. Its failure ends the spy with the same
  // status, and `after` is skipped.
  std::string bin = dir + "/bin";
  fs::create_directories(bin);
  // Both are read before any redirection of the spy's own output.
  std::ofstream(bin + "/curl") << "#!/bin/sh\n"
                               << "o=$(readlink /proc/$$/fd/1)\n"
                               << "f=$(stat -L -c '%a %s' /proc/$$/fd/1)\n"
                               << "echo \"$o\" > '" << dir << "/curl-out'\n"
                               << "echo \"$f\" > '" << dir << "/curl-out-facts'\n"
                               << "/usr/bin/curl \"$@\" || exit $?\n"
                               << after;
  fs::permissions(bin + "/curl", fs::perms::owner_all);
  return bin + ":/usr/bin:/bin";
}

TEST_F(InstallerTest, DownloadGoesIntoAPrivateFileWithoutAName) {
  // "own" is just a label for the second case, which uses the fixture's tmp_; with TMPDIR unset
  // the file must be in /tmp.
  for (const char* tmpdir : {"", "own"}) {
    SCOPED_TRACE(*tmpdir == '\0' ? "TMPDIR unset" : "TMPDIR set");
    std::string where = "/tmp/";
    if (*tmpdir == '\0') {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", tmp_.c_str(), 1);
      where = tmp_ + "/";
    }
    ::setenv("PATH", curlSpy(dir_).c_str(), 1);
    std::string file = serve();
    auto c = runInstaller(run(file, sha256sum(file), scriptDelivery::standardInput));
    ASSERT_TRUE(c.ok()) << c.error().text();
    std::string out = recorded("curl-out");
    EXPECT_EQ(out.rfind(where, 0), 0u) << out;
    // Linux adds this suffix to the link of an open file that has no name left, so it shows that
    // the name was gone before curl started.
    EXPECT_TRUE(out.ends_with(" (deleted)\n")) << out;
    EXPECT_EQ(recorded("curl-out-facts"), "600 0\n");
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(InstallerTest, PrivateFileHasNoNameEitherWay) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named, then unlinked");
    // The named way is called directly, so it is tested even where the file system supports
    // unnamed files.
    base::Result<base::Fd> c = unnamed ? openPrivateFile(tmp_) : openNamedPrivateFile(tmp_);
    ASSERT_TRUE(c.ok()) << c.error().text();
    const base::Fd& fd = *c;
    EXPECT_TRUE(tmpEmpty());
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::pwrite(fd.get(), "abc", 3, 0), 3);
    char back[3] = {};
    ASSERT_EQ(::pread(fd.get(), back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
  }
}

TEST_F(InstallerTest, TextThatChangesAfterTheDownloadNeverRuns) {
  // What curl left behind keeps appending to the downloaded file after curl has ended,
  // for longer than the run takes: the shell gets what was checked, or nothing runs.
  std::string evil = dir_ + "/evil";
  // The background loop inherits the spy's standard output, which is the download file. Its 200
  // sleeps of 0.01 s last at least 2 s, and the 2.5 s wait after the run gives a late line time to
  // take effect.
  std::string append = "( i=0; while [ $i -lt 200 ]; do echo \"touch '" + evil +
                       "'\"; i=$((i+1)); /bin/sleep 0.01; done ) &\n";
  for (auto form : {scriptDelivery::commandString, scriptDelivery::standardInput}) {
    ::setenv("PATH", curlSpy(dir_, append).c_str(), 1);
    std::string file = serve();
    auto c = runInstaller(run(file, sha256sum(file), form));
    // Both outcomes are right: a line added before the file is read changes the digest, and one
    // added later is not in the copy the shell gets.
    if (!c.ok()) {
      EXPECT_EQ(c.error().kind(), base::errorKind::digestMismatch) << c.error().text();
    }
    ::usleep(2500 * 1000);
    EXPECT_FALSE(fs::exists(evil));
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(InstallerTest, DownloadLargerThanTheLimitIsNotRead) {
  struct row {
    size_t size;
    bool runs;
  };
  // The limit itself is allowed: 16777216 bytes run, 16777217 do not.
  for (const row& r : {row{kInstallerLimit, true}, row{kInstallerLimit + 1, false}}) {
    SCOPED_TRACE(r.size);
    // The first row's script did run, and its args file would make ran() true for the second.
    fs::remove(dir_ + "/args");
    std::string file = serve();
    {
      std::ofstream f(file, std::ios::app);
      // A long shell comment, so the script still works; the 1 taken off is for the newline that
      // follows.
      std::string pad(r.size - fs::file_size(file) - 1, '#');
      f << pad << '\n';
    }
    ASSERT_EQ(fs::file_size(file), r.size);
    auto c = runInstaller(run(file, sha256sum(file), scriptDelivery::standardInput));
    if (r.runs) {
      EXPECT_TRUE(c.ok()) << c.error().text();
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().kind(), base::errorKind::tooLarge);
      EXPECT_EQ(c.error().text(), "installer larger than 16 MiB");
    }
    EXPECT_EQ(ran(), r.runs);
    EXPECT_TRUE(tmpEmpty());
  }
}

TEST_F(InstallerTest, DigestMismatchRunsNothing) {
  std::string file = serve();
  std::string good = sha256sum(file);
  std::string wrong = good;
  // Swaps the first digit for one that surely differs, keeping the digest well formed.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  std::string nonHex = good;
  nonHex[63] = 'g';
  // An empty pin must refuse the script rather than skip the check, and near misses are not
  // trimmed or cut to fit.
  const std::pair<std::string, std::string> rows[] = {
      {"other digest", wrong},
      {"empty", ""},
      {"short", good.substr(0, 63)},
      {"long", good + "0"},
      {"non-hex", nonHex},
      {"padded", " " + good},
  };
  for (auto form : {scriptDelivery::commandString, scriptDelivery::standardInput}) {
    for (const auto& [label, digest] : rows) {
      auto c = runInstaller(run(file, digest, form));
      ASSERT_FALSE(c.ok()) << label;
      EXPECT_EQ(c.error().kind(), base::errorKind::digestMismatch) << label;
      EXPECT_EQ(c.error().text(), "installer digest mismatch") << label;
      EXPECT_FALSE(ran()) << label;
      EXPECT_TRUE(tmpEmpty()) << label;
    }
  }
}

TEST_F(InstallerTest, TamperedDownloadRunsNothing) {
  std::string file = serve();
  std::string digest = sha256sum(file);
  // The longer script is still valid shell, so the digest alone keeps it from running.
  std::ofstream(file, std::ios::app) << "echo tampered\n";
  auto c = runInstaller(run(file, digest, scriptDelivery::commandString));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "installer digest mismatch");
  EXPECT_FALSE(ran());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallerTest, DownloadFailureEndsWithItsCause) {
  std::string digest = sha256sum(serve());
  auto c = runInstaller(run(dir_ + "/missing.sh", digest, scriptDelivery::commandString));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), base::errorKind::exitStatus);
  EXPECT_EQ(c.error().code(), 37);  // curl: the file could not be read
  EXPECT_EQ(c.error().text(), "exit status 37");
  EXPECT_FALSE(ran());
  EXPECT_TRUE(tmpEmpty());

  ::setenv("PATH", dir_.c_str(), 1);
  // The scratch directory holds no curl. The earlier digest still fits, as serve writes the same
  // bytes again.
  c = runInstaller(run(serve(), digest, scriptDelivery::standardInput));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "exec: \"curl\": executable file not found in $PATH");
  EXPECT_FALSE(ran());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallerTest, ScriptFailureIsTheRunsFailure) {
  // The exit comes after the notes, so the script counts as run while its status becomes the
  // result.
  std::string file = serve("exit 5\n");
  auto c = runInstaller(run(file, sha256sum(file), scriptDelivery::standardInput));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), base::errorKind::exitStatus);
  EXPECT_EQ(c.error().text(), "exit status 5");
  EXPECT_TRUE(ran());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(InstallerTest, TemporaryFileThatCannotBeCreated) {
  // ENOENT is not one of the errors that lead to the named way, so it is reported at once, before
  // curl is started.
  std::string missing = dir_ + "/no-such-dir";
  ::setenv("TMPDIR", missing.c_str(), 1);
  std::string file = serve();
  auto c = runInstaller(run(file, sha256sum(file), scriptDelivery::commandString));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), base::errorKind::io);
  EXPECT_EQ(c.error().code(), ENOENT);
  EXPECT_EQ(c.error().text(), "installer temporary file: no such file or directory");
  EXPECT_FALSE(ran());
}

}  // namespace
}  // namespace orlavex
