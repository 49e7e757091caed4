/*
 * Checks that errors keep their kind, number and text when wrapped or returned from a failed
 * write, and that both ends of a new pipe carry the requested flags.
 */
#include "base/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapKeepsKindCodeAndCause) {
  Error inner(errorKind::signaled, 9, "signal: killed", true);
  // Each wrap adds its prefix in front and one link to the chain, so the original error ends up
  // two causes down.
  Error outer = Error::wrap("Installing Bun", Error::wrap("step", inner));
  EXPECT_EQ(outer.text(), "Installing Bun: step: signal: killed");
  EXPECT_EQ(outer.kind(), errorKind::signaled);
  EXPECT_EQ(outer.code(), 9);
  EXPECT_TRUE(outer.coreDumped());
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->text(), "signal: killed");
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(Error("plain").kind(), errorKind::general);
}

TEST(Sys, FailuresCarryTheirErrno) {
  Result<> written = writeAll(-1, "x", 1);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), errorKind::io);
  EXPECT_EQ(written.error().code(), EBADF);
  EXPECT_EQ(written.error().text(), "bad file descriptor");
  // With size 0 the loop in writeAll never runs, so the bad descriptor is never tried.
  EXPECT_TRUE(writeAll(-1, "", 0).ok());
}

TEST(Sys, PipesAreCloseOnExecFromCreation) {
  for (bool nonblocking : {false, true}) {
    Result<Pipe> p = makePipe(nonblocking);
    ASSERT_TRUE(p.ok()) << p.error().text();
    for (const Fd* end : {&p->read, &p->write}) {
      EXPECT_EQ(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ((::fcntl(end->get(), F_GETFL) & O_NONBLOCK) != 0, nonblocking);
    }
    ASSERT_TRUE(writeAll(p->write.get(), "ab", 2).ok());
    char back[2] = {};
    // Both bytes are already in the pipe, so this read returns at once even in the blocking round.
    ASSERT_EQ(::read(p->read.get(), back, 2), 2);
    EXPECT_EQ(std::string(back, 2), "ab");
  }
}

}  // namespace
}  // namespace base
