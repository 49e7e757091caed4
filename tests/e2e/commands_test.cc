// What the tool runs on the server, as the stand-in programs recorded it.

#include <gtest/gtest.h>

#include "tests/e2e/expected.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/screen.h"
#include "tests/superuser.h"

namespace e2e {
namespace {

using testing_support::exitCode;

class Commands : public testing_support::superuserTest<> {
 protected:
  sandbox box;
};

// Prints the records one a line, so a difference is easy to find.
std::string listing(const std::vector<record>& records) {
  std::string out;
  for (const auto& r : records) out += describe(r) + "\n";
  return out;
}

TEST_F(Commands, EveryArgumentVectorOfThePlanRunsInOrder) {
  auto result = runToEnd(box, toolRun{});
  ASSERT_TRUE(result.status) << "the tool did not end:\n" << result.output;
  EXPECT_EQ(exitCode(*result.status), 0);
  auto records = box.records();
  ASSERT_TRUE(records) << "malformed log";
  EXPECT_EQ(*records, planRecords()) << "recorded:\n"
                                     << listing(*records) << "expected:\n"
                                     << listing(planRecords());
  // Every downloaded script was removed after its run.
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

struct tamperCase {
  const char* name;
  std::string endpoint;  // a copy of the fixtures with one script altered
  int failedIndex;
  size_t recordsBefore;  // records of the plan before the altered script's download
};

void PrintTo(const tamperCase& c, std::ostream* os) { *os << c.name; }

class TamperedInstaller : public Commands, public testing::WithParamInterface<tamperCase> {};

TEST_P(TamperedInstaller, DigestMismatchFailsTheStepAndTheScriptNeverRuns) {
  const tamperCase& tc = GetParam();
  toolRun run;
  run.env.push_back("ORLAVEX_TEST_ENDPOINT=" + tc.endpoint);
  auto result = runToEnd(box, run);
  ASSERT_TRUE(result.status) << "the tool did not end:\n" << result.output;
  EXPECT_EQ(exitCode(*result.status), 1);

  // The download happened, from the altered tree, and nothing after it: no shell was
  // handed the script, and the script itself never recorded a run.
  auto records = box.records();
  ASSERT_TRUE(records) << "malformed log";
  std::vector<record> expected =
      firstRecords(tc.recordsBefore + 1, endpoint() + "-tampered-" + tc.name);
  ASSERT_EQ(expected.back().front(), "curl");
  EXPECT_EQ(*records, expected) << listing(*records);
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});

  screen s(run.rows, run.cols);
  s.feed(result.output);
  auto rows = s.rows();
  const std::string& name = stepNames()[static_cast<size_t>(tc.failedIndex)];
  ASSERT_EQ(rows.size(), static_cast<size_t>(tc.failedIndex) + 7) << result.output;
  EXPECT_EQ(rows[static_cast<size_t>(tc.failedIndex) + 2], "  \u2717 " + name);
  EXPECT_EQ(rows.back(), "  Error: " + name + ": installer digest mismatch");
  // Below the screen: which download, and both digests with its size, so a stale pin is
  // told from a tampered download without fetching it again.
  EXPECT_NE(result.afterEnd.find(" (installer digest mismatch)\r\n"), std::string::npos)
      << result.afterEnd;
  EXPECT_NE(result.afterEnd.find("  orlavex: downloaded " + tc.endpoint), std::string::npos)
      << result.afterEnd;
  EXPECT_NE(result.afterEnd.find(": MISMATCH, not run\r\n"), std::string::npos) << result.afterEnd;
  EXPECT_EQ(s.at(static_cast<int>(rows.size()) - 1, 2).fg, color::palette(196));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TamperedInstaller,
    testing::Values(tamperCase{"ohmyzsh", E2E_TAMPERED_OHMYZSH, 5, 12},
                    tamperCase{"bun", E2E_TAMPERED_BUN, 7, 20}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
