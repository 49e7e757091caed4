/*
 * Exercises the command queue with real threads and short sleeps: the order of messages, a fault
 * carried across threads, and posts dropped after closing. The tests wait on the descriptor as the
 * loop does, then take everything at once. Each prepares its queue before starting a command.
 */
#include "term/loop/commands.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace term {
namespace {

using namespace std::chrono_literals;

// Waits until the queue's descriptor is readable and takes what was posted, until `want`
// posts came or 10 s passed.
std::vector<posted> takeUntil(commandThreads& c, size_t want) {
  std::vector<posted> got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms limit returns control to the loop condition, so the deadline holds even when
    // nothing is ever posted.
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    for (posted& x : c.takeAll()) got.push_back(std::move(x));
  }
  return got;
}

// The slow command starts first but sleeps 200 ms, so the quick one posts before it: order follows
// finishing, not starting.
TEST(CommandThreads, MessagesComeInTheOrderTheCommandsFinished) {
  commandThreads c;
  ASSERT_TRUE(c.prepare().ok());
  ASSERT_TRUE(c.start([]() -> Msg {
                 std::this_thread::sleep_for(200ms);
                 return std::string("slow");
               }).ok());
  ASSERT_TRUE(c.start([]() -> Msg { return std::string("quick"); }).ok());
  std::vector<posted> got = takeUntil(c, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(got[0].msg), "quick");
  EXPECT_EQ(std::any_cast<std::string>(got[1].msg), "slow");
  EXPECT_FALSE(got[0].fault);
  // Taken: the descriptor is quiet again.
  pollfd p{c.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST(CommandThreads, AFaultIsPostedWithItsDescriptionAndTrace) {
  commandThreads c;
  ASSERT_TRUE(c.prepare().ok());
  ASSERT_TRUE(c.start([]() -> Msg { throw std::runtime_error("broke on purpose"); }).ok());
  std::vector<posted> got = takeUntil(c, 1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].fault);
  EXPECT_EQ(got[0].fault->kind(), base::errorKind::fault);
  EXPECT_EQ(got[0].fault->text(), "broke on purpose");
  EXPECT_NE(got[0].trace.find("trace of the failing thread"), std::string::npos);
  // The throw comes before the message is assigned, so it stays empty.
  EXPECT_FALSE(got[0].msg.has_value());
}

TEST(CommandThreads, WhatIsPostedAfterTheCloseIsDropped) {
  commandThreads c;
  ASSERT_TRUE(c.prepare().ok());
  ASSERT_TRUE(c.start([]() -> Msg {
                 std::this_thread::sleep_for(100ms);
                 return 1;
               }).ok());
  // Closes while the command still sleeps its 100 ms; the 300 ms wait below gives its post time to
  // arrive and be dropped without ringing.
  c.close();
  std::this_thread::sleep_for(300ms);
  pollfd p{c.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_TRUE(c.takeAll().empty());
}

}  // namespace
}  // namespace term
