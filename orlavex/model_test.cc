/*
 * Drives the setup program's model through Init and Update directly, with no terminal and no real
 * step commands. Messages such as step results, key presses, resizes and spinner ticks go in; the
 * returned model and command are then checked. A fake step starter writes into the shared
 * `started` vector, so a test can tell which step was asked for even when the returned command is
 * never run. The fixture empties that vector before each test, and the last tests begin from a
 * model that already has steps behind it.
 */
#include "orlavex/model.h"

#include <gtest/gtest.h>

#include <vector>

#include "orlavex/plan.h"
#include "orlavex/styles.h"

namespace orlavex {
namespace {

// Step commands are never run here: the fake records which step was asked for.
std::vector<int64_t> started;
struct fakeStepMsg {
  int64_t index;
};
term::Cmd fakeStarter(int64_t index) {
  // Recorded when the command is made, not when it runs, so `started` shows what Init or Update
  // asked for even if the returned command is dropped.
  started.push_back(index);
  return [index]() -> term::Msg { return fakeStepMsg{index}; };
}

// The starting model, with the fake as its step starter.
model testModel() {
  model m = initialModel();
  // Must be replaced before Init or Update is called, as both ask `startStep` for a command;
  // otherwise the real starter would be used.
  m.startStep = &fakeStarter;
  return m;
}

class ModelTest : public testing::Test {
 protected:
  void SetUp() override { started.clear(); }
};

// Runs the command to see its message, so it suits commands that return at once. An empty command
// counts as not quitting, and the check for it has to come first because calling an empty one
// would throw.
bool isQuit(const term::Cmd& c) { return c && c().type() == typeid(term::quitMsg); }

stepDoneMsg success() { return {}; }
stepDoneMsg failure(const std::string& text) {
  return {base::Error(base::errorKind::exitStatus, 1, text)};
}

// Compares the error only by presence, and leaves out the step starter and the spinner's id, so
// models made separately can still count as the same.
void expectSame(const model& a, const model& b) {
  EXPECT_EQ(a.current, b.current);
  EXPECT_EQ(a.done, b.done);
  EXPECT_EQ(a.err.has_value(), b.err.has_value());
  EXPECT_EQ(a.logs, b.logs);
  EXPECT_EQ(a.progress.width, b.progress.width);
  EXPECT_EQ(a.spinner.frame, b.spinner.frame);
  EXPECT_EQ(a.spinner.tag, b.spinner.tag);
  EXPECT_EQ(a.width, b.width);
}

TEST_F(ModelTest, InitialModelAndInitStartSpinnerAndStepZero) {
  // The program's own starting model starts the plan's real steps.
  const model real0 = initialModel();
  // `target` gives null unless the stored callable has exactly this function pointer type, hence
  // the null check before the comparison.
  const auto* real = real0.startStep.target<term::Cmd (*)(int64_t)>();
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(*real, &runStep);
  model m = testModel();
  EXPECT_EQ(m.current, 0);
  EXPECT_FALSE(m.done);
  EXPECT_TRUE(m.logs.empty());
  EXPECT_EQ(m.progress.width, 40);
  EXPECT_EQ(m.spinner.frame, 0);
  // A tick with id 0 is accepted by a spinner whatever its own id, so a real id has to be above 0.
  EXPECT_GT(m.spinner.id, 0);
  EXPECT_EQ(m.spinner.frames.size(), 8u);
  EXPECT_EQ(m.spinner.interval, std::chrono::milliseconds(100));
  EXPECT_EQ(m.spinner.style.foreground, "205");
  EXPECT_FALSE(m.spinner.style.bold);

  term::Cmd init = Init(m);
  // Step 0 is asked for while Init builds the batch, before any command in the batch has run.
  EXPECT_EQ(started, std::vector<int64_t>{0});
  ASSERT_TRUE(init);
  term::Msg b = init();
  const auto* batch = std::any_cast<term::batchMsg>(&b);
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->cmds.size(), 2u);
  term::Msg first = batch->cmds[0]();
  const auto* t = std::any_cast<term::spinnerTickMsg>(&first);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id, m.spinner.id);
  EXPECT_EQ(t->tag, 0);
  term::Msg second = batch->cmds[1]();
  ASSERT_NE(std::any_cast<fakeStepMsg>(&second), nullptr);
  EXPECT_EQ(std::any_cast<fakeStepMsg>(second).index, 0);
}

TEST_F(ModelTest, NineSuccessesLogEveryStepInOrderAndQuit) {
  model m = testModel();
  const int64_t n = stepCount();
  ASSERT_EQ(n, 9);
  for (int64_t i = 0; i < n; ++i) {
    auto [next, cmd] = Update(m, success());
    // Each round feeds the returned model back in; the command is only inspected, so a step's
    // success is simulated by the next message.
    m = next;
    EXPECT_EQ(m.current, i + 1);
    if (i + 1 < n) {
      EXPECT_FALSE(m.done);
      ASSERT_TRUE(cmd);
      EXPECT_EQ(started.back(), i + 1);
    } else {
      EXPECT_TRUE(isQuit(cmd));
    }
  }
  // Step 0 is missing here because Init, which asks for it, is not called in this test.
  EXPECT_EQ(started.size(), 8u);  // steps 1..8; no tenth step
  EXPECT_TRUE(m.done);
  EXPECT_FALSE(m.err);
  ASSERT_EQ(m.logs.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(m.logs[i], checkMark + " " + steps()[i].name);

  // A further success appends nothing and asks to quit again.
  auto [after, cmd] = Update(m, success());
  EXPECT_EQ(after.logs.size(), 9u);
  EXPECT_EQ(after.current, 9);
  EXPECT_TRUE(after.done);
  EXPECT_TRUE(isQuit(cmd));
}

TEST_F(ModelTest, FailureAtEachIndexRecordsCrossLineAndStops) {
  for (int64_t k = 0; k < 9; ++k) {
    started.clear();
    model m = testModel();
    // For k = 2, two successes ask for steps 1 and 2 and log two check lines; the failure then
    // adds one cross line, giving three logs with `current` still 2.
    for (int64_t i = 0; i < k; ++i) m = Update(m, success()).first;
    size_t startedBefore = started.size();
    std::string text = steps()[static_cast<size_t>(k)].name + ": exit status 1";
    auto [after, cmd] = Update(m, failure(text));
    EXPECT_TRUE(isQuit(cmd)) << k;
    EXPECT_EQ(started.size(), startedBefore) << "no later step starts";
    // The index stays on the failed step instead of moving past it, while `done` is set just as
    // after a full run.
    EXPECT_EQ(after.current, k);
    EXPECT_TRUE(after.done);
    ASSERT_TRUE(after.err);
    EXPECT_EQ(after.err->text(), text);
    EXPECT_EQ(after.err->kind(), base::errorKind::exitStatus);
    ASSERT_EQ(after.logs.size(), static_cast<size_t>(k + 1));
    for (int64_t i = 0; i < k; ++i)
      EXPECT_EQ(after.logs[static_cast<size_t>(i)], checkMark + " " + steps()[static_cast<size_t>(i)].name);
    EXPECT_EQ(after.logs.back(), crossMark + " " + steps()[static_cast<size_t>(k)].name);
  }
}

TEST_F(ModelTest, QuitKeysQuitWithoutTouchingTheModel) {
  // One success first, so that the comparison covers a model with a log line and a moved index,
  // not just starting values.
  model m = Update(testModel(), success()).first;
  for (const char* key : {"q", "ctrl+c"}) {
    auto [after, cmd] = Update(m, term::keyPressMsg{key});
    EXPECT_TRUE(isQuit(cmd)) << key;
    expectSame(after, m);
    EXPECT_FALSE(after.done);
  }
}

TEST_F(ModelTest, OtherKeysAndUnknownMessagesChangeNothing) {
  model m = testModel();
  // Near misses of the two quit keys: other case, longer text, added modifiers or a leading space.
  // Matching is exact.
  for (const char* key : {"esc", "Q", "[q]", "qq", "alt+q", "alt+ctrl+c", "enter", " q", "ctrl+C"}) {
    auto [after, cmd] = Update(m, term::keyPressMsg{key});
    EXPECT_FALSE(cmd) << key;
    expectSame(after, m);
  }
  // An empty message, input the terminal layer did not recognise, and a type the model has no case
  // for.
  for (const term::Msg& msg : {term::Msg{}, term::Msg{term::unknownInputMsg{"\x1b[M !!"}}, term::Msg{42}}) {
    auto [after, cmd] = Update(m, msg);
    EXPECT_FALSE(cmd);
    expectSame(after, m);
  }
}

TEST_F(ModelTest, ResizeSetsWidthAndCapsBarWidth) {
  // The bar gets columns minus 10, at most 40: 50 gives 40, 49 gives 39. There is no lower bound,
  // so 6 gives -4. Rows default to 24 and are set to 0 in three cases.
  struct {
    int columns;
    int bar;
    int rows = 24;
  } cases[] = {{120, 40}, {50, 40}, {49, 39}, {45, 35}, {10, 0}, {6, -4}, {0, 40}, {5, -5},
               {80, 40, 0}, {30, 20, 0}, {0, 40, 0}, {1, -9}};
  model m = testModel();
  for (auto c : cases) {
    auto [after, cmd] = Update(m, term::resizeMsg{c.columns, c.rows});
    EXPECT_FALSE(cmd);
    // 0 columns: the width is unknown, and the bar is as wide as without one. 0 rows
    // alone leave the columns known.
    EXPECT_EQ(after.width, c.columns);
    EXPECT_EQ(after.progress.width, c.bar) << c.columns << "x" << c.rows;
    m = after;  // the latest resize wins
  }
  // The last case has 1 column, and 1 - 10 = -9: a narrow size replaces the 40 before it rather
  // than being ignored.
  EXPECT_EQ(m.progress.width, -9);
}

TEST_F(ModelTest, SpinnerTicksAdvanceOnlyWhenAccepted) {
  model m = testModel();
  const int64_t id = m.spinner.id;

  // A new spinner has tag 0, so this tick matches; accepting it moves both frame and tag to 1 and
  // returns the command for the next tick.
  auto [first, cmd] = Update(m, term::spinnerTickMsg{id, 0});
  EXPECT_EQ(first.spinner.frame, 1);
  EXPECT_EQ(first.spinner.tag, 1);
  ASSERT_TRUE(cmd);

  // Stray and duplicated ticks never make the spinner turn faster.
  for (auto t : {term::spinnerTickMsg{id + 1, 1}, term::spinnerTickMsg{id, 0 + 2},
                 term::spinnerTickMsg{id + 5, 0}}) {
    // The spinner now expects its own id with tag 1. The three ticks have a wrong id, a wrong tag,
    // and both wrong; each yields no command, so no second chain of ticks begins.
    auto [after, none] = Update(first, t);
    EXPECT_FALSE(none);
    EXPECT_EQ(after.spinner.frame, 1);
    EXPECT_EQ(after.spinner.tag, 1);
  }
  // Identity 0 and tag 0 are accepted.
  auto [anon, anonCmd] = Update(first, term::spinnerTickMsg{0, 0});
  EXPECT_EQ(anon.spinner.frame, 2);
  EXPECT_TRUE(anonCmd);

  // The armed tick carries the new tag and arrives one interval later.
  auto t0 = std::chrono::steady_clock::now();
  // Blocks until the tick is due, so this test really waits about one interval.
  term::Msg next = cmd();
  auto waited = std::chrono::steady_clock::now() - t0;
  const auto* tick = std::any_cast<term::spinnerTickMsg>(&next);
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->id, id);
  EXPECT_EQ(tick->tag, 1);
  // A little under the 100 ms interval, to leave room for timer rounding.
  EXPECT_GE(waited, std::chrono::milliseconds(95));

  // Frame 7 wraps to 0.
  model late = testModel();
  // The last of the eight frames; the tag is set as well, and the tick below has to carry the same
  // 3.
  late.spinner.frame = 7;
  late.spinner.tag = 3;
  auto [wrapped, c2] = Update(late, term::spinnerTickMsg{late.spinner.id, 3});
  EXPECT_EQ(wrapped.spinner.frame, 0);
  // Only the frame wraps; the tag goes on counting.
  EXPECT_EQ(wrapped.spinner.tag, 4);
}

}  // namespace
}  // namespace orlavex

namespace orlavex {
namespace {

TEST_F(ModelTest, AResumedRunShowsTheStepsDoneAndStartsTheNextOne) {
  model m = resumedModel(4);
  m.startStep = &fakeStarter;
  EXPECT_EQ(m.current, 4);
  EXPECT_FALSE(m.done);
  // The four finished steps get their check lines at once, without any success message having been
  // handled.
  ASSERT_EQ(m.logs.size(), 4u);
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(m.logs[i], checkMark + " " + steps()[i].name);
  term::Cmd first = Init(m);
  ASSERT_TRUE(first);
  (void)first();  // the batch's message; the starter was asked when Init built it
  EXPECT_EQ(started, std::vector<int64_t>{4});
  // It goes on to the end as a fresh run does.
  auto [next, cmd] = Update(std::move(m), success());
  EXPECT_EQ(next.current, 5);
  // The success stands for step 4, so step 5 is asked for next; steps 0 to 3 never are.
  EXPECT_EQ(started, (std::vector<int64_t>{4, 5}));
}

TEST_F(ModelTest, ARunWithEveryStepDoneIsOverBeforeItStarts) {
  model m = resumedModel(stepCount());
  m.startStep = &fakeStarter;
  EXPECT_TRUE(m.done);
  EXPECT_FALSE(m.err);
  EXPECT_EQ(m.current, stepCount());
  EXPECT_EQ(m.logs.size(), static_cast<size_t>(stepCount()));
  // With nothing left to do, Init returns the quit command itself instead of a batch with a
  // spinner tick and a step.
  EXPECT_TRUE(isQuit(Init(m)));
  EXPECT_TRUE(started.empty());
  // Nothing out of range reaches the screen: what is recorded as more is all.
  expectSame(resumedModel(stepCount() + 3), resumedModel(stepCount()));
  expectSame(resumedModel(0), initialModel());
}

}  // namespace
}  // namespace orlavex
