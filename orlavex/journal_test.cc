#include "orlavex/journal.h"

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

const std::vector<std::string> kKeys = {"1.1 sed a", "1.2 sed b", "2.1 ln x", "3.1 apt update"};

class JournalTest : public testing_scratch::scratchTest {
 protected:
  std::string state() const { return at("state") + "/state"; }
  // The record lines of the state file, its comments left out.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = readFile(state()), line;
    for (char c : text) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (!line.empty() && line[0] != '#') out.push_back(line);
      line.clear();
    }
    return out;
  }
};

TEST_F(JournalTest, ANewFolderMeansNothingDoneAndIsPrivate) {
  auto j = journal::open(at("state"), kKeys);
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ(j->firstToRun(), 0u);
  EXPECT_FALSE(fs::exists(state()));
  struct stat st {};
  ASSERT_EQ(::stat(at("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(JournalTest, RecordsArePlanPrefixesAndARunGoesOnAfterThem) {
  {
    auto j = journal::open(at("state"), kKeys);
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE(j->record(0).ok());
    ASSERT_TRUE(j->record(1).ok());
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"1.1 sed a", "1.2 sed b"}));
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto again = journal::open(at("state"), kKeys);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->firstToRun(), 2u);
  // No file left beside it from the write.
  EXPECT_FALSE(fs::exists(at("state") + "/state.new"));
}

TEST_F(JournalTest, AChangedCommandAndEverythingAfterItRunAgain) {
  {
    auto j = journal::open(at("state"), kKeys);
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE(j->record(3).ok());
  }
  std::vector<std::string> changed = kKeys;
  changed[1] = "1.2 sed c";  // a new digest, say
  auto j = journal::open(at("state"), changed);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->firstToRun(), 1u);
  // Once it has run, the record is the new plan's prefix: the old later lines are gone.
  ASSERT_TRUE(j->record(1).ok());
  EXPECT_EQ(lines(), (std::vector<std::string>{"1.1 sed a", "1.2 sed c"}));
}

TEST_F(JournalTest, ALeftoverOfACrashedWriteIsReplacedNotRead) {
  ASSERT_EQ(::mkdir(at("state").c_str(), 0700), 0);
  writeFile(at("state") + "/state", "1.1 sed a\n", 0600);
  // A crash between the write and the rename leaves the new record unnamed beside the old.
  writeFile(at("state") + "/state.new", "1.1 sed a\n1.2 sed b\n2.1 ln x\n", 0600);
  auto j = journal::open(at("state"), kKeys);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->firstToRun(), 1u);
  ASSERT_TRUE(j->record(1).ok());
  EXPECT_EQ(lines(), (std::vector<std::string>{"1.1 sed a", "1.2 sed b"}));
}

TEST_F(JournalTest, RefusesWhatAnotherCouldHavePlanted) {
  // A state file that is a link would let whoever made it choose what runs, or what a
  // write replaces.
  fs::create_directories(at("elsewhere"));
  writeFile(at("elsewhere") + "/state", "1.1 sed a\n1.2 sed b\n", 0600);
  ASSERT_EQ(::mkdir(at("state").c_str(), 0700), 0);
  fs::create_symlink(at("elsewhere") + "/state", at("state") + "/state");
  auto linked = journal::open(at("state"), kKeys);
  EXPECT_FALSE(linked.ok());

  fs::create_directory_symlink(at("elsewhere"), at("linked"));
  EXPECT_FALSE(journal::open(at("linked"), kKeys).ok());

  writeFile(at("plain"), "", 0600);
  EXPECT_FALSE(journal::open(at("plain"), kKeys).ok());
}

TEST_F(JournalTest, ASecondRunAtOnceIsRefused) {
  auto first = journal::open(at("state"), kKeys);
  ASSERT_TRUE(first.ok());
  auto second = journal::open(at("state"), kKeys);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("another orlavex run"), std::string::npos);
}

TEST(JournalRecordLine, PlaceAndText) {
  EXPECT_EQ(journal::recordLine(5, 2, "sh -c 'curl'"), "5.2 sh -c 'curl'");
}

}  // namespace
}  // namespace orlavex
