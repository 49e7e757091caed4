#include "orlavex/runlog.h"

#include "orlavex/scratch_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orlavex {
namespace {

namespace fs = std::filesystem;
using testing_scratch::readFile;
using testing_scratch::writeFile;

TEST(Printable, ControlsAndEscapesAreShownNotSent) {
  struct row {
    std::string in, out;
  };
  const row rows[] = {
      {"plain text, ümlaut and ✓", "plain text, ümlaut and ✓"},
      {"Reading package lists... 0%\rReading package lists... Done",
       "Reading package lists... 0%\\rReading package lists... Done"},
      {"\x1b[31mE:\x1b[0m broken", "\\e[31mE:\\e[0m broken"},
      {"bell\a tab\t del\x7f", "bell\\x07 tab\\t del\\x7f"},
      // C1 controls (a one-byte CSI among them) and bytes that are not UTF-8.
      {"\xc2\x9b" "2J and \xff\xfe", "\\xc2\\x9b2J and \\xff\\xfe"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
  };
  for (const auto& r : rows) EXPECT_EQ(printable(r.in), r.out) << r.in;
}

TEST(QuoteArgs, ReadsBackAsTheSameWords) {
  EXPECT_EQ(quoteArgs({"apt", "install", "caddy", "-y"}), "apt install caddy -y");
  EXPECT_EQ(quoteArgs({"sh", "-c", "apt update && apt upgrade -y"}),
            "sh -c 'apt update && apt upgrade -y'");
  EXPECT_EQ(quoteArgs({"sed", "-i", "/#\\$nrconf{restart} = 'i';/s/.*/x/"}),
            "sed -i '/#\\$nrconf{restart} = '\\''i'\\'';/s/.*/x/'");
  EXPECT_EQ(quoteArgs({"", "two\nlines", "it's\t"}), "'' $'two\\nlines' $'it\\'s\\t'");
}

TEST(LastLinesOf, TheEndOfTheOutput) {
  EXPECT_EQ(lastLinesOf("a\nb\nc\n", 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(lastLinesOf("a\nb\nc", 5), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lastLinesOf("a\n\nb\n", 3), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(lastLinesOf("", 3).empty());
  EXPECT_TRUE(lastLinesOf("a\n", 0).empty());
}

class RunLogTest : public testing_scratch::scratchTest {};

TEST_F(RunLogTest, MadeForRootAndTheAdmGroupAndAppendedTo) {
  {
    auto log = runLog::open(at("log"));
    ASSERT_TRUE(log.ok()) << log.error().text();
    log->append("first\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(at("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto log = runLog::open(at("log"));
  ASSERT_TRUE(log.ok());
  off_t from = log->end();
  log->append("second\nthird\n");
  EXPECT_EQ(readFile(at("log")), "first\nsecond\nthird\n");
  EXPECT_EQ(log->lastLines(from, log->end(), 1), (std::vector<std::string>{"third"}));
  EXPECT_EQ(log->lastLines(from, log->end(), 5), (std::vector<std::string>{"second", "third"}));
}

TEST_F(RunLogTest, NeverThroughALinkNorIntoAnythingButAFile) {
  writeFile(at("target"), "someone else's\n", 0644);
  std::filesystem::create_symlink(at("target"), at("linked"));
  EXPECT_FALSE(runLog::open(at("linked")).ok());
  EXPECT_EQ(readFile(at("target")), "someone else's\n");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  // A FIFO nobody reads would hold the start for good: refused at once instead.
  EXPECT_FALSE(runLog::open(at("fifo")).ok());
  EXPECT_FALSE(runLog::open(at("no/such/folder/log")).ok());
}

}  // namespace
}  // namespace orlavex
