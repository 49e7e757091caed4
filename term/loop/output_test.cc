/*
 * Drives the output class against real pipes of small capacity, with no second thread, so each
 * test decides when the pipe is full, empty or closed. Bytes go in through add, leave through
 * writeNow or finishBy, and are compared with what the read end yields. Because nobody reads
 * during a write, one that waited for room would hang the test.
 */
#include "term/loop/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/sys.h"

namespace term {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A pipe with the least room a pipe can have, so that a test fills it with little.
struct smallPipe {
  base::Fd read, write;
  // If the pipe cannot be made, both ends stay invalid, so tests check the write end before using
  // it.
  smallPipe(int flags = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | flags) != 0) return;
    read.reset(fds[0]);
    write.reset(fds[1]);
    // The kernel may round the size up and returns the capacity it set, so tests count with room,
    // not 4096.
    room = static_cast<size_t>(::fcntl(write.get(), F_SETPIPE_SZ, 4096));
  }
  std::string drain() {
    std::string got;
    char buf[65536];
    pollfd p{read.get(), POLLIN, 0};
    // The write end is still open, so reading an empty pipe would block; the zero timeout ends the
    // loop instead.
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(read.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  size_t room = 0;
};

TEST(Output, WhatAFullPipeDoesNotTakeWaitsInOrderAndNeverBlocks) {
  smallPipe pipe;
  ASSERT_TRUE(pipe.write.valid());
  output out(pipe.write.get());
  // With a room of 4096 this is 4196 bytes: the first writeNow places 4096 and leaves 100 plus
  // "bc" queued.
  const std::string first(pipe.room + 100, 'a');
  out.add(first);
  out.add("bc");
  ASSERT_TRUE(out.writeNow().ok());
  EXPECT_TRUE(out.pending());
  EXPECT_GE(out.waitFd(), 0);
  std::string got = pipe.drain();
  EXPECT_EQ(got, std::string(pipe.room, 'a'));
  ASSERT_TRUE(out.writeNow().ok());
  EXPECT_FALSE(out.pending());
  EXPECT_EQ(out.waitFd(), -1);
  got += pipe.drain();
  EXPECT_EQ(got, first + "bc");
  // The output's own description was left blocking: only the loop's copy does not wait.
  EXPECT_EQ(::fcntl(pipe.write.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(Output, AFramePutInOneWriteStaysOnePacket) {
  // In packet mode a read returns at most one packet, so getting both pieces at once proves they
  // shared a write.
  smallPipe pipe(O_DIRECT);
  ASSERT_TRUE(pipe.write.valid());
  output out(pipe.write.get());
  out.add("\x1b[?25l");
  out.add("frame");
  ASSERT_TRUE(out.writeNow().ok());
  char buf[64];
  ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "\x1b[?25lframe");
}

TEST(Output, AClosedPipeIsAnErrorOnceAndLaterBytesAreDropped) {
  smallPipe pipe;
  ASSERT_TRUE(pipe.write.valid());
  pipe.read.reset();
  // As the tool does: a write to a pipe nobody reads is an error, not the end.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  output out(pipe.write.get());
  out.add("x");
  base::Result<> r = out.writeNow();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), EPIPE);
  out.add("y");
  EXPECT_FALSE(out.pending());
  EXPECT_TRUE(out.writeNow().ok());
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(Output, FinishingGivesUpAtTheDeadlineOnAnOutputThatTakesNothing) {
  smallPipe pipe;
  ASSERT_TRUE(pipe.write.valid());
  output out(pipe.write.get());
  out.add(std::string(pipe.room, 'a'));
  ASSERT_TRUE(out.writeNow().ok());
  out.add("end");
  const auto start = steady_clock::now();
  EXPECT_FALSE(out.finishBy(start + 100ms));
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(out.pending()) << "what was left is dropped";

  pipe.drain();
  // Missing the deadline drops the queue without marking the output failed, so new bytes are still
  // accepted.
  out.add("more");
  EXPECT_TRUE(out.finishBy(steady_clock::now() + 1s));
  EXPECT_EQ(pipe.drain(), "more");
}

}  // namespace
}  // namespace term
