#include "base/sleep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pthread.h>
#include <termios.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Everything a sleep needs: a bell to wake it and a terminal of its own to write to, its
// writing end opened again non-blocking, as the painter opens its output.
class sleeperTest : public ::testing::TestWithParam<sleeper::mode> {
 protected:
  void SetUp() override {
    bell_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(bell_.valid());
    int m = -1, s = -1;
    ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master_.reset(m);
    slave_.reset(s);
    ASSERT_EQ(::fcntl(m, F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(s, F_SETFD, FD_CLOEXEC), 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(s, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(s, TCSANOW, &raw), 0);
    std::string path = "/proc/self/fd/" + std::to_string(s);
    out_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(out_.valid());
    sleeper_ = std::make_unique<sleeper>(bell_.get(), GetParam());
    if (sleeper_->inUse() != GetParam()) GTEST_SKIP() << "the kernel refuses io_uring here";
  }

  // What reached the terminal's reading side so far.
  std::string drain() {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return got;
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  void ring() {
    const uint64_t one = 1;
    ASSERT_EQ(::write(bell_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  Fd bell_, master_, slave_, out_;
  std::unique_ptr<sleeper> sleeper_;
};

TEST_P(sleeperTest, WritesThenSleepsUntilTheTimeout) {
  sleepWrite w{out_.get(), "frame one"};
  const auto start = steady_clock::now();
  EXPECT_EQ(sleeper_->sleep(&w, 60ms), sleeper::woke::timeout);
  EXPECT_GE(steady_clock::now() - start, 60ms);
  ASSERT_TRUE(w.written.ok()) << w.written.error().text();
  EXPECT_EQ(*w.written, 9u);
  EXPECT_EQ(drain(), "frame one");
  // Without a write, and with a timeout already spent, nothing waits.
  const auto again = steady_clock::now();
  EXPECT_EQ(sleeper_->sleep(nullptr, 0ns), sleeper::woke::timeout);
  EXPECT_EQ(sleeper_->sleep(nullptr, -5ms), sleeper::woke::timeout);
  EXPECT_LT(steady_clock::now() - again, 50ms);
}

TEST_P(sleeperTest, AZeroTimeoutOnlyWrites) {
  sleepWrite w{out_.get(), "now"};
  const auto start = steady_clock::now();
  EXPECT_EQ(sleeper_->sleep(&w, 0ns), sleeper::woke::timeout);
  EXPECT_LT(steady_clock::now() - start, 50ms);
  ASSERT_TRUE(w.written.ok());
  EXPECT_EQ(*w.written, 3u);
  EXPECT_EQ(drain(), "now");
}

TEST_P(sleeperTest, TheBellEndsTheSleepAndIsLeftToTheCaller) {
  for (int round = 0; round < 3; ++round) {
    std::thread ringer([&] {
      std::this_thread::sleep_for(30ms);
      ring();
    });
    sleepWrite w{out_.get(), "x"};
    const auto start = steady_clock::now();
    EXPECT_EQ(sleeper_->sleep(&w, std::nullopt), sleeper::woke::wakeFd);
    EXPECT_LT(steady_clock::now() - start, 2s);
    ringer.join();
    ASSERT_TRUE(w.written.ok());
    EXPECT_EQ(*w.written, 1u);
    // The bell still rings until it is read: the next sleep returns at once.
    EXPECT_EQ(sleeper_->sleep(nullptr, 5s), sleeper::woke::wakeFd);
    uint64_t rings = 0;
    ASSERT_EQ(::read(bell_.get(), &rings, sizeof rings), static_cast<ssize_t>(sizeof rings));
  }
  EXPECT_EQ(drain(), "xxx");
  // Rung while nobody sleeps, it ends the next sleep.
  ring();
  EXPECT_EQ(sleeper_->sleep(nullptr, 5s), sleeper::woke::wakeFd);
}

// An output that stops reading (a pipe, whose room does not change behind the test's back
// as a terminal's does): the write that finds it full neither holds the sleep past the bell
// nor lands later; it reports nothing written, and the bytes stay the caller's.
TEST_P(sleeperTest, AWriteToAFullOutputDoesNotHoldTheBellBackAndIsCutOff) {
  Result<Pipe> p = makePipe(true);
  ASSERT_TRUE(p.ok());
  std::string block(4096, 'f');
  size_t filled = 0;
  for (ssize_t n; (n = ::write(p->write.get(), block.data(), block.size())) > 0;)
    filled += static_cast<size_t>(n);
  ASSERT_GT(filled, 0u);
  std::thread ringer([&] {
    std::this_thread::sleep_for(50ms);
    ring();
  });
  sleepWrite w{p->write.get(), "late"};
  const auto start = steady_clock::now();
  EXPECT_EQ(sleeper_->sleep(&w, std::nullopt), sleeper::woke::wakeFd);
  EXPECT_LT(steady_clock::now() - start, 2s);
  ringer.join();
  ASSERT_TRUE(w.written.ok()) << w.written.error().text();
  EXPECT_EQ(*w.written, 0u);
  // Also when the sleep ends at its timeout.
  uint64_t rings = 0;
  ASSERT_EQ(::read(bell_.get(), &rings, sizeof rings), static_cast<ssize_t>(sizeof rings));
  sleepWrite t{p->write.get(), "late"};
  EXPECT_EQ(sleeper_->sleep(&t, 30ms), sleeper::woke::timeout);
  ASSERT_TRUE(t.written.ok());
  EXPECT_EQ(*t.written, 0u);
  // Room made now finds no write still waiting for it.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p->read.get(), buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  std::this_thread::sleep_for(20ms);
  for (ssize_t n; (n = ::read(p->read.get(), buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.size(), filled);
  EXPECT_EQ(got.find('l'), std::string::npos);
}

TEST_P(sleeperTest, AHungUpTerminalIsAnError) {
  master_.reset();
  sleepWrite w{out_.get(), "lost"};
  (void)sleeper_->sleep(&w, 10ms);
  ASSERT_FALSE(w.written.ok());
  EXPECT_EQ(w.written.error().kind(), errorKind::io);
  EXPECT_EQ(w.written.error().code(), EIO);
}

// A kernel that refuses the ring's requests (here: a sleep on another thread than the one
// that made the ring) loses no write and no sleep: the sleeper polls from then on.
class sleeperRingTest : public sleeperTest {};

TEST_P(sleeperRingTest, ARefusedRingFallsBackToPollingWithoutLosingTheWrite) {
  sleeper::woke how = sleeper::woke::interrupted;
  sleepWrite w{out_.get(), "moved"};
  std::thread other([&] { how = sleeper_->sleep(&w, 20ms); });
  other.join();
  EXPECT_EQ(how, sleeper::woke::timeout);
  ASSERT_TRUE(w.written.ok());
  EXPECT_EQ(*w.written, 5u);
  EXPECT_EQ(drain(), "moved");
  if (sleeper_->inUse() == sleeper::mode::oneCall)
    GTEST_SKIP() << "this kernel takes a ring's requests from any thread";
  ring();
  EXPECT_EQ(sleeper_->sleep(nullptr, 5s), sleeper::woke::wakeFd);
}

std::atomic<int> handled{0};
void onSignal(int) { handled.fetch_add(1); }

TEST_P(sleeperTest, ASignalCutsTheSleepShort) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the sleep is interrupted
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t self = ::pthread_self();
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    ::pthread_kill(self, SIGUSR1);
  });
  const auto start = steady_clock::now();
  sleeper::woke how = sleeper_->sleep(nullptr, 10s);
  sender.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(how, sleeper::woke::interrupted);
  EXPECT_LT(steady_clock::now() - start, 5s);
  EXPECT_EQ(handled.load(), 1);
  handled = 0;
}

INSTANTIATE_TEST_SUITE_P(Ring, sleeperRingTest, ::testing::Values(sleeper::mode::oneCall));
INSTANTIATE_TEST_SUITE_P(Modes, sleeperTest,
                         ::testing::Values(sleeper::mode::oneCall, sleeper::mode::writeThenPoll),
                         [](const auto& info) {
                           return info.param == sleeper::mode::oneCall ? "OneCall"
                                                                       : "WriteThenPoll";
                         });

}  // namespace
}  // namespace base
