#include "orlavex/lockwait.h"

#include "orlavex/scratch_test.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orlavex {
namespace {

using namespace std::chrono_literals;
using testing_scratch::writeFile;

// A child that takes a write lock on `path` as apt does (fcntl, the whole file) and holds
// it until it is killed; the lock is taken when this returns.
pid_t holdLock(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &l) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  ::close(ready[1]);
  bool locked = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return locked ? pid : -1;
}

void release(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

class LockWaitTest : public testing_scratch::scratchTest {};

TEST_F(LockWaitTest, TheHolderOfAnAptStyleLock) {
  EXPECT_EQ(lockHolder(at("missing")), std::nullopt);
  writeFile(at("lock"), "", 0640);
  EXPECT_EQ(lockHolder(at("lock")), std::nullopt);
  pid_t holder = holdLock(at("lock"));
  ASSERT_GT(holder, 0);
  EXPECT_EQ(lockHolder(at("lock")), holder);
  release(holder);
  EXPECT_EQ(lockHolder(at("lock")), std::nullopt);
}

TEST_F(LockWaitTest, WaitsUntilTheLockIsFreeOrGivesUp) {
  writeFile(at("lock"), "", 0640);
  int told = 0;
  auto count = [&](pid_t) { ++told; };
  EXPECT_TRUE(waitForLock(at("lock"), 10ms, 1s, count));
  EXPECT_EQ(told, 0);  // free: no wait, nothing said

  pid_t holder = holdLock(at("lock"));
  ASSERT_GT(holder, 0);
  pid_t seen = 0;
  EXPECT_FALSE(waitForLock(at("lock"), 10ms, 100ms, [&](pid_t p) {
    ++told;
    seen = p;
  }));
  EXPECT_EQ(told, 1);  // said once, however long the wait
  EXPECT_EQ(seen, holder);

  // Freed while waited for: the wait ends then.
  pid_t releaser = ::fork();
  if (releaser == 0) {
    ::usleep(200 * 1000);
    ::kill(holder, SIGKILL);
    ::_exit(0);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForLock(at("lock"), 10ms, 10s, count));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::waitpid(releaser, nullptr, 0);
  ::waitpid(holder, nullptr, 0);
}

}  // namespace
}  // namespace orlavex
