/*
 * Pins the log parser's acceptance and rejection of whole records, and the quoting used in failure
 * messages.
 */
#include "tests/e2e/standin_log.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using namespace std::string_literals;

TEST(StandinLog, ParsesRecordsWithEmptyAndMultiLineFields) {
  // The s suffix keeps embedded NULs; splitting the literals stops \0 and a following digit from
  // merging into one octal escape.
  auto r = parseRecords("3\0sh\0-c\0a\nb\0"s "1\0bash\0"s "3\0x\0\0--u\0"s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<record>{{"sh", "-c", "a\nb"}, {"bash"}, {"x", "", "--u"}}));
  EXPECT_EQ(parseRecords(""), std::vector<record>{});
}

TEST(StandinLog, RejectsWhatIsNotWholeRecords) {
  for (const std::string& bad : {"2\0sh\0"s, "x\0sh\0"s, "0\0"s, "1\0sh"s, "3"s})
    EXPECT_FALSE(parseRecords(bad)) << describe({bad});
}

TEST(StandinLog, DescribeQuotesEveryField) {
  EXPECT_EQ(describe({"sh", "-c", "it's", ""}), "'sh' '-c' 'it'\\''s' ''");
}

}  // namespace
}  // namespace e2e
