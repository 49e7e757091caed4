/*
 * Checks commands from two sides: a table builds one in each way and asks what kind it reports,
 * and a second test runs them and looks at the messages. The small builders at the top supply
 * plain and tick commands whose text identifies them. Ticks in the table are built but not run, so
 * those cases do not sleep.
 */
#include "term/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace term {
namespace {

using namespace std::chrono_literals;

struct textMsg {
  std::string text;
};

Cmd says(std::string text) {
  return [text]() -> Msg { return textMsg{text}; };
}

Cmd tickSaying(std::string text) {
  return tick(1ms, [text](std::chrono::system_clock::time_point) -> Msg { return textMsg{text}; });
}

struct kindCase {
  const char* name;
  std::function<Cmd()> make;
  bool present, isTick, quits;
};

// GoogleTest finds this through the argument's namespace and prints the case name on failure
// instead of raw bytes.
void PrintTo(const kindCase& c, std::ostream* os) { *os << c.name; }

class CommandKinds : public testing::TestWithParam<kindCase> {};

// The loop tells the kinds apart by what the command says it is, whatever path built it.
TEST_P(CommandKinds, KnowsItsOwnKind) {
  const kindCase& c = GetParam();
  Cmd cmd = c.make();
  EXPECT_EQ(static_cast<bool>(cmd), c.present);
  EXPECT_EQ(cmd.tick() != nullptr, c.isTick);
  EXPECT_EQ(cmd.quits(), c.quits);
}

// The three flags in a row are present, isTick and quits. A batch left with one command returns
// that command, so its kind survives; BatchOfTwo is a plain command around its list, so isTick and
// quits are both false even though it holds a tick and a quit.
INSTANTIATE_TEST_SUITE_P(
    Command, CommandKinds,
    testing::Values(
        kindCase{"Default", [] { return Cmd(); }, false, false, false},
        kindCase{"Null", [] { return Cmd(nullptr); }, false, false, false},
        kindCase{"EmptyFunction", [] { return Cmd(std::function<Msg()>()); }, false, false, false},
        kindCase{"Plain", [] { return says("a"); }, true, false, false},
        kindCase{"Tick", [] { return tickSaying("t"); }, true, true, false},
        kindCase{"Quit", [] { return quit(); }, true, false, true},
        kindCase{"EmptyBatch", [] { return batch({nullptr, Cmd()}); }, false, false, false},
        kindCase{"BatchOfOneTick", [] { return batch({nullptr, tickSaying("t")}); }, true, true,
                 false},
        kindCase{"BatchOfOneQuit", [] { return batch({quit(), nullptr}); }, true, false, true},
        kindCase{"BatchOfTwo", [] { return batch({tickSaying("t"), quit()}); }, true, false,
                 false},
        kindCase{"CopiedTick", [] { Cmd t = tickSaying("t"); Cmd copy = t; return copy; }, true,
                 true, false}),
    [](const auto& i) { return std::string(i.param.name); });

// Run on a thread of its own, each kind yields its message; a tick only once its deadline,
// fixed when it was built, has passed.
TEST(Command, RunningYieldsTheMessageOfEachKind) {
  EXPECT_EQ(std::any_cast<textMsg>(says("a")()).text, "a");
  EXPECT_EQ(std::any_cast<quitMsg>(quit()()).signal, 0);

  // Read before tick() fixes the deadline, so the deadline is at least 50ms after this moment and
  // the elapsed-time check cannot fail by a rounding margin.
  auto built = std::chrono::steady_clock::now();
  Cmd t = tick(50ms, [](std::chrono::system_clock::time_point) -> Msg { return textMsg{"t"}; });
  EXPECT_EQ(std::any_cast<textMsg>(t()).text, "t");
  EXPECT_GE(std::chrono::steady_clock::now() - built, 50ms);

  // The null entry is dropped, so four inputs give three commands and the tick moves from index 2
  // to 1.
  Msg b = batch({says("1"), nullptr, tickSaying("2"), quit()})();
  // The cast refers into b rather than copying the list, so b must outlive cmds.
  const auto& cmds = std::any_cast<const batchMsg&>(b).cmds;
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(std::any_cast<textMsg>(cmds[0]()).text, "1");
  EXPECT_TRUE(cmds[1].tick());
  EXPECT_TRUE(cmds[2].quits());
}

}  // namespace
}  // namespace term
