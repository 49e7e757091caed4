#include "term/painter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/sys.h"
#include "term/painter_test.h"

namespace term {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A pipe in packet mode: every write arrives as one packet and every read returns exactly one
// packet, so the reader sees how many writes a frame took.
class packetPipe {
 public:
  packetPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_DIRECT) == 0) {
      read_.reset(fds[0]);
      write_.reset(fds[1]);
    }
  }
  bool ok() const { return read_.valid(); }
  int writeEnd() const { return write_.get(); }

  // The next packet, or nothing when none arrives within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{read_.get(), POLLIN, 0};
    int r = base::retryEintr([&] { return ::poll(&p, 1, static_cast<int>(timeout.count())); });
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = base::retryEintr([&] { return ::read(read_.get(), buf, sizeof buf); });
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  base::Fd read_, write_;
};

// Generous: frames come at ticks well inside it even in sanitizer builds on a busy machine.
constexpr auto kArrives = 10s;
// How long a test listens to be sure that nothing more comes.
constexpr auto kQuiet = 300ms;

std::string firstFrameAt80(std::string_view view) {
  frameState st;
  st.width = 80;
  st.height = 24;
  return paintFrame(st, view);
}

class painterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(out.ok()) << "packet-mode pipe: " << base::errnoText(errno); }
  packetPipe out;
};

TEST_F(painterTest, PaintWritesTheStoredViewOnceInOneWrite) {
  painter p(out.writeEnd());
  p.takeSize(80, 24);
  p.storeView("a\nb\n");
  p.paint();
  EXPECT_EQ(out.next(kArrives), firstFrameAt80("a\nb\n"));
  EXPECT_EQ(painterProbe::pendingView(p), "");

  // Nothing stored since: nothing to paint.
  p.paint();
  EXPECT_EQ(out.next(0ms), std::nullopt);
  // The same view again: nothing either.
  p.storeView("a\nb\n");
  p.paint();
  EXPECT_EQ(out.next(0ms), std::nullopt);
}

TEST_F(painterTest, EmptyViewIsStoredAsOneSpace) {
  painter p(out.writeEnd());
  p.takeSize(80, 24);
  p.storeView("");
  EXPECT_EQ(painterProbe::pendingView(p), " ");
  p.paint();
  EXPECT_EQ(out.next(kArrives), "\r" " " "\x1b[0K" "\x1b[80D");
}

TEST_F(painterTest, SizeChangeRepaintsAViewEqualToTheForgottenFrame) {
  painter p(out.writeEnd());
  p.takeSize(80, 24);
  p.storeView("a\nb");
  p.paint();
  ASSERT_TRUE(out.next(kArrives));
  // Stored again unchanged: the paint skips it, and it stays pending until a paint writes it.
  p.storeView("a\nb");
  p.paint();
  EXPECT_EQ(out.next(0ms), std::nullopt);
  p.takeSize(40, 24);
  EXPECT_EQ(painterProbe::state(p).linesPainted, 2);
  p.paint();
  EXPECT_EQ(out.next(kArrives), "\x1b[A" "\r" "a" "\x1b[0K" "\r\n" "b" "\x1b[0K" "\x1b[40D");
}

TEST_F(painterTest, WriteSequenceWritesTheBytesAsTheyAre) {
  painter p(out.writeEnd());
  p.writeSequence("\x1b[?25l");
  EXPECT_EQ(out.next(kArrives), "\x1b[?25l");
}

TEST_F(painterTest, TimerPaintsOnlyTheLatestViewAtTheFirstTick) {
  const auto period = 50ms;
  painter p(out.writeEnd(), period);
  p.takeSize(80, 24);
  for (int i = 0; i < 100; ++i) p.storeView("view " + std::to_string(i) + "\n");
  auto before = steady_clock::now();
  ASSERT_TRUE(p.startTimer().ok());
  auto frame = out.next(kArrives);
  auto arrived = steady_clock::now();
  EXPECT_EQ(frame, firstFrameAt80("view 99\n"));
  // Never before the first tick, one period after the start.
  EXPECT_GE(arrived - before, period);
  EXPECT_EQ(out.next(kQuiet), std::nullopt);
  p.stopTimer();
}

TEST_F(painterTest, TimerPaintsAViewStoredLaterAtALaterTick) {
  const auto period = 20ms;
  painter p(out.writeEnd(), period);
  p.takeSize(80, 24);
  auto before = steady_clock::now();
  ASSERT_TRUE(p.startTimer().ok());
  p.storeView("one");
  ASSERT_EQ(out.next(kArrives), firstFrameAt80("one"));
  p.storeView("two");
  EXPECT_EQ(out.next(kArrives), "two" "\x1b[0K" "\x1b[80D");
  // Two frames need two ticks of the grid.
  EXPECT_GE(steady_clock::now() - before, 2 * period);
  EXPECT_EQ(out.next(kQuiet), std::nullopt);
}

TEST_F(painterTest, AtMostOneFramePerTick) {
  const auto period = 10ms;
  painter p(out.writeEnd(), period);
  p.takeSize(80, 24);
  std::atomic<bool> done{false};
  auto before = steady_clock::now();
  ASSERT_TRUE(p.startTimer().ok());
  std::thread storer([&] {
    for (int i = 0; !done; ++i) {
      p.storeView("frame " + std::to_string(i));
      std::this_thread::sleep_for(100us);
    }
  });
  int frames = 0;
  auto until = before + 30 * period;
  while (steady_clock::now() < until) {
    if (auto f = out.next(5ms)) {
      ++frames;
      // Every packet is a whole frame: it ends by moving back to the first column.
      EXPECT_TRUE(f->ends_with("\x1b[80D")) << *f;
    }
  }
  p.stopTimer();
  auto elapsed = steady_clock::now() - before;
  done = true;
  storer.join();
  while (out.next(0ms)) ++frames;
  EXPECT_GT(frames, 0);
  // Tick k falls at start + k * period, and start is no earlier than `before`.
  EXPECT_LE(frames, elapsed / period);
}

TEST_F(painterTest, AViewDueAtOnceIsPaintedBeforeTheStoreReturns) {
  const auto period = 50ms;
  painter p(out.writeEnd(), period);
  ASSERT_TRUE(p.startTimer().ok());
  std::this_thread::sleep_for(period + 10ms);
  p.storeView("x");
  auto painted = steady_clock::now();
  EXPECT_EQ(out.next(0ms), "\r" "x" "\x1b[D");
  // Within a period of that paint: left to the timer, a period after it.
  p.storeView("y");
  EXPECT_EQ(out.next(0ms), std::nullopt);
  EXPECT_EQ(out.next(kArrives), "y" "\x1b[D");
  EXPECT_GE(steady_clock::now() - painted, period);
  p.stopTimer();
}

// An output that takes nothing (a terminal that stopped reading) never holds up a store;
// what could not be written is replaced by the newest view once the output drains.
TEST(painterStall, StoresGoOnAndTheNewestViewFollowsTheDrain) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  base::Fd rd(fds[0]), wr(fds[1]);
  std::string filler(4096, '.');
  size_t filled = 0;
  for (ssize_t n; (n = ::write(wr.get(), filler.data(), filler.size())) > 0;)
    filled += static_cast<size_t>(n);
  ASSERT_EQ(::fcntl(wr.get(), F_SETFL, 0), 0);  // the painter's own writes block
  ASSERT_EQ(::fcntl(rd.get(), F_SETFL, 0), 0);

  const auto period = 5ms;
  painter p(wr.get(), period);
  p.takeSize(80, 24);
  ASSERT_TRUE(p.startTimer().ok());
  auto before = steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    p.storeView("view " + std::to_string(i) + "\n");
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(steady_clock::now() - before, kArrives) << "a store waited for the output";

  std::string got;
  char buf[65536];
  while (got.size() < filled) {
    ssize_t n = base::retryEintr([&] { return ::read(rd.get(), buf, sizeof buf); });
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  pollfd pf{rd.get(), POLLIN, 0};
  while (base::retryEintr([&] { return ::poll(&pf, 1, static_cast<int>(kQuiet.count())); }) > 0) {
    ssize_t n = base::retryEintr([&] { return ::read(rd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  p.stopTimer();
  std::string frames = got.substr(filled);
  // The one frame that met the full output, then the newest view; nothing in between.
  std::optional<std::string> expected;
  for (int k = 0; k < 99 && !expected; ++k) {
    frameState st;
    st.width = 80;
    st.height = 24;
    std::string first = paintFrame(st, "view " + std::to_string(k) + "\n");
    if (frames.starts_with(first)) expected = first + paintFrame(st, "view 99\n");
  }
  ASSERT_TRUE(expected) << "no whole first frame: " << frames;
  EXPECT_EQ(frames, *expected);
}

TEST_F(painterTest, StopIsPromptWhetherIdleOrWaitingForATick) {
  {
    painter p(out.writeEnd(), 1h);
    ASSERT_TRUE(p.startTimer().ok());
    auto before = steady_clock::now();
    p.stopTimer();
    EXPECT_LT(steady_clock::now() - before, kArrives);
  }
  {
    painter p(out.writeEnd(), 1h);
    ASSERT_TRUE(p.startTimer().ok());
    p.storeView("never painted");
    auto before = steady_clock::now();
    p.stopTimer();
    EXPECT_LT(steady_clock::now() - before, kArrives);
    EXPECT_EQ(painterProbe::pendingView(p), "never painted");
  }
  {
    // The destructor stops a running timer too.
    auto before = steady_clock::now();
    {
      painter p(out.writeEnd(), 1h);
      ASSERT_TRUE(p.startTimer().ok());
      p.storeView("never painted");
    }
    EXPECT_LT(steady_clock::now() - before, kArrives);
  }
  EXPECT_EQ(out.next(0ms), std::nullopt);
}

TEST_F(painterTest, StoppedTimerCanStartAgain) {
  painter p(out.writeEnd(), 10ms);
  ASSERT_TRUE(p.startTimer().ok());
  ASSERT_TRUE(p.startTimer().ok());  // already running: no second thread
  p.stopTimer();
  p.stopTimer();
  ASSERT_TRUE(p.startTimer().ok());
  p.storeView("x");
  EXPECT_EQ(out.next(kArrives), "\r" "x" "\x1b[D");
}

// The threads of this process that are not in `known`.
std::set<std::string> newThreads(const std::set<std::string>& known) {
  std::set<std::string> found;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && !known.count(name)) found.insert(name);
    }
    ::closedir(d);
  }
  return found;
}

long contextSwitches(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  long total = 0;
  while (std::getline(status, line)) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.rfind(key, 0) == 0) total += std::stol(line.substr(std::string(key).size()));
    }
  }
  return total;
}

TEST_F(painterTest, IdleTimerDoesNotWakeAtEveryTick) {
  const auto period = 1ms;
  painter p(out.writeEnd(), period);
  std::set<std::string> known = newThreads({});
  ASSERT_TRUE(p.startTimer().ok());
  std::set<std::string> timer = newThreads(known);
  if (timer.size() != 1) GTEST_SKIP() << "cannot tell the timer thread apart";
  const std::string tid = *timer.begin();

  p.storeView("x");
  ASSERT_TRUE(out.next(kArrives));
  std::this_thread::sleep_for(20ms);  // let it settle into its sleep
  long before = contextSwitches(tid);
  std::this_thread::sleep_for(300ms);
  long woken = contextSwitches(tid) - before;
  // A timer that woke at every tick would switch about 300 times here.
  EXPECT_LT(woken, 30);

  // And it still answers a new view.
  p.storeView("y");
  EXPECT_EQ(out.next(kArrives), "y" "\x1b[D");
  p.stopTimer();
}

TEST_F(painterTest, ConcurrentStoresSizesAndPaintsNeverMixFrames) {
  painter p(out.writeEnd(), 1ms);
  p.takeSize(30, 10);
  ASSERT_TRUE(p.startTimer().ok());
  std::atomic<bool> done{false};
  std::vector<std::string> packets;
  std::thread reader([&] {
    while (!done) {
      if (auto f = out.next(5ms)) packets.push_back(*f);
    }
    while (auto f = out.next(0ms)) packets.push_back(*f);
  });
  std::thread sizer([&] {
    for (int i = 0; i < 50; ++i) {
      p.takeSize(30 + i % 3, 10);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 500; ++i) {
    p.storeView("title\nline " + std::to_string(i) + "\nbar\n");
    if (i % 50 == 0) p.paint();
    std::this_thread::sleep_for(100us);
  }
  sizer.join();
  p.stopTimer();
  p.storeView("final\n");
  p.paint();
  std::this_thread::sleep_for(50ms);
  done = true;
  reader.join();

  ASSERT_FALSE(packets.empty());
  for (const std::string& f : packets) {
    EXPECT_TRUE(f.ends_with("\x1b[30D") || f.ends_with("\x1b[31D") || f.ends_with("\x1b[32D"))
        << f;
  }
  EXPECT_TRUE(packets.back().find("final") != std::string::npos) << packets.back();
}

// With frames painted in the storer's sleep: a due view is built for the sleep, not written
// by the store, and what the sleep did not write goes out through the timer.
class painterSleepTest : public painterTest {
 protected:
  static constexpr auto kPeriod = 40ms;
  painterSleepTest() : p(out.writeEnd(), kPeriod) {
    p.paintInSleep([this] { ++wakes; });
    p.watch([this](int err) { failed = err; }, nullptr);
  }
  void TearDown() override { p.stopTimer(); }
  // Stores `view` a period after the last paint and takes its frame for the sleep.
  std::optional<painter::sleepFrame> dueFrame(std::string view) {
    std::this_thread::sleep_for(kPeriod + 10ms);
    p.storeView(std::move(view));
    return p.frameForSleep();
  }
  painter p;
  std::atomic<int> wakes{0};
  std::atomic<int> failed{0};
};

TEST_F(painterSleepTest, ADueViewWaitsForTheSleepAndAViewTooSoonForTheTimer) {
  EXPECT_FALSE(p.frameForSleep()) << "a frame before the timer runs";
  ASSERT_TRUE(p.startTimer().ok());
  std::this_thread::sleep_for(kPeriod + 10ms);
  p.storeView("x");
  EXPECT_EQ(out.next(kQuiet), std::nullopt) << "the store or the timer wrote a due view";
  {
    std::optional<painter::sleepFrame> f = p.frameForSleep();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->write.bytes, "\r" "x" "\x1b[D");
    // The sleep's write, as base::sleeper makes it.
    ASSERT_EQ(::write(f->write.fd, f->write.bytes.data(), f->write.bytes.size()),
              static_cast<ssize_t>(f->write.bytes.size()));
    f->write.written = f->write.bytes.size();
  }
  EXPECT_EQ(out.next(0ms), "\r" "x" "\x1b[D");
  EXPECT_EQ(painterProbe::state(p).lastFrame, "x");
  EXPECT_FALSE(p.frameForSleep()) << "the same view again";
  // Within a period of that paint: the timer's, a period after it.
  auto painted = steady_clock::now();
  p.storeView("y");
  EXPECT_FALSE(p.frameForSleep());
  EXPECT_EQ(out.next(kArrives), "y" "\x1b[D");
  EXPECT_GE(steady_clock::now() - painted, kPeriod - 5ms);
  EXPECT_EQ(wakes.load(), 0);
}

TEST_F(painterSleepTest, WhatTheSleepDidNotWriteGoesOutThroughTheTimer) {
  ASSERT_TRUE(p.startTimer().ok());
  {
    std::optional<painter::sleepFrame> f = dueFrame("abc");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->write.bytes, "\r" "abc" "\x1b[D");
    ASSERT_EQ(::write(f->write.fd, f->write.bytes.data(), 2), 2);  // "\ra": the output took 2
    f->write.written = size_t{2};
  }
  EXPECT_EQ(out.next(0ms), "\r" "a");
  EXPECT_EQ(out.next(kArrives), "bc" "\x1b[D");
  // An output that is gone: the sleep's error is the painter's write failure.
  {
    std::optional<painter::sleepFrame> f = dueFrame("d");
    ASSERT_TRUE(f);
    f->write.written = base::Error::fromErrno(EIO);
  }
  EXPECT_EQ(failed.load(), EIO);
}

// SIGTSTP's pause comes from another thread while the cycle sleeps with a frame: it wakes
// the sleeper and waits for the frame to be done with before the shell gets the terminal.
TEST_F(painterSleepTest, APauseWakesTheSleeperAndWaitsForItsFrame) {
  ASSERT_TRUE(p.startTimer().ok());
  std::optional<painter::sleepFrame> f = dueFrame("held");
  ASSERT_TRUE(f);
  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    p.pause();
    paused = true;
  });
  auto woken = steady_clock::now() + kArrives;
  while (wakes.load() == 0 && steady_clock::now() < woken) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(wakes.load(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(paused.load()) << "the pause did not wait for the frame";
  f->write.written = size_t{0};  // the sleep was cut short before the output took any
  f.reset();
  pauser.join();
  EXPECT_TRUE(paused.load());
  // The frame's bytes went out before the pause returned; nothing is painted while paused.
  EXPECT_EQ(out.next(0ms), "\r" "held" "\x1b[D");
  EXPECT_FALSE(dueFrame("later"));
  EXPECT_EQ(out.next(kQuiet), std::nullopt);
}

}  // namespace
}  // namespace term
