#include "term/handover.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace term {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Far enough that a take still waiting then has missed its wake-up, near enough that such
// a fault fails the test instead of hanging it.
constexpr auto kMissed = 20s;

TEST(Handover, TakeWithADeadlineAndNothingOfferedTimesOutAtTheDeadline) {
  handover h;
  ASSERT_TRUE(h.prepare().ok());
  delivery d;
  const auto until = steady_clock::now() + 50ms;
  EXPECT_EQ(h.take(d, until), handover::taken::timeout);
  EXPECT_GE(steady_clock::now(), until);
  // A deadline already past returns at once.
  EXPECT_EQ(h.take(d, steady_clock::now() - 1s), handover::taken::timeout);
}

TEST(Handover, AnOfferWaitsUntilTakenAndComesOutAsGiven) {
  handover h;
  ASSERT_TRUE(h.prepare().ok());
  bool given = false;
  std::thread producer([&] { given = h.give({std::string("hello"), std::nullopt}); });
  delivery d;
  ASSERT_EQ(h.take(d), handover::taken::delivery);
  producer.join();
  EXPECT_TRUE(given);
  ASSERT_NE(std::any_cast<std::string>(&d.msg), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(d.msg), "hello");
  EXPECT_FALSE(d.err);
}

// Each way a producer has of reaching the cycle wakes a take that sleeps with a distant
// deadline; the producer starts at a different moment in each round, so some rounds find the
// take about to sleep and others find it asleep.
TEST(Handover, EveryKindOfNewsWakesASleepingTake) {
  struct kind {
    const char* name;
    std::function<void(handover&)> send;
    handover::taken expected;
  };
  const kind kinds[] = {
      {"give", [](handover& h) { h.give({1, std::nullopt}); }, handover::taken::delivery},
      {"raise", [](handover& h) { h.raise(base::Error("broken output")); }, handover::taken::delivery},
      {"forceStop", [](handover& h) { h.forceStop({"fault", "trace"}); },
       handover::taken::forcedStop},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < 100; ++round) {
      handover h;
  ASSERT_TRUE(h.prepare().ok());
      std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
        k.send(h);
      });
      delivery d;
      const auto before = steady_clock::now();
      const handover::taken got = h.take(d, before + kMissed);
      const auto took = steady_clock::now() - before;
      producer.join();
      ASSERT_EQ(got, k.expected) << "round " << round;
      ASSERT_LT(took, kMissed) << "round " << round;
      if (std::string(k.name) == "raise") {
        ASSERT_TRUE(d.err);
        EXPECT_EQ(d.err->text(), "broken output");
      }
    }
  }
}

TEST(Handover, CloseDropsAWaitingOfferAndEveryLaterOne) {
  handover h;
  ASSERT_TRUE(h.prepare().ok());
  bool given = true;
  std::thread producer([&] { given = h.give({1, std::nullopt}); });
  // Most likely the offer waits by now; one made after the close is dropped all the same.
  std::this_thread::sleep_for(20ms);
  h.close();
  producer.join();
  EXPECT_FALSE(given);
  EXPECT_FALSE(h.give({2, std::nullopt}));
}

}  // namespace
}  // namespace term
