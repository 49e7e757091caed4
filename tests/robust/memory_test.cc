// A command that prints a flood: the tool reads and drops its output through a small
// fixed buffer, so its memory does not follow the amount written.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;

struct measured {
  long highWaterKiB = 0;  // VmHWM of the tool, polled until just before it exits
  long maxRssKiB = 0;     // wait4's ru_maxrss: the tool and the children it waited for
  double seconds = 0;
};

// Runs the whole plan; with `flood`, step 3's command writes 1 GiB. The last command
// sleeps a moment so that the tool's peak is read just before it exits.
measured runPlan(bool flood) {
  sandbox box;
  std::vector<std::string> env{"E2E_SLEEP_MATCH=apt autoremove -y", "E2E_SLEEP_SECONDS=1"};
  if (flood) env.push_back("ROBUST_FLOOD_MATCH=apt install eza unzip -y");
  auto begin = std::chrono::steady_clock::now();
  ptySession s(box.launchOf(toolBinary(), env));
  measured m;
  EXPECT_TRUE(waitForProbe(s, box, {"apt", "autoremove", "-y"}, 120s)) << s.output();
  // The flood is over by now: this sample already holds its peak.
  EXPECT_GT(s.sampleHighWater(), 0);
  auto status = s.wait(60s);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(status) << s.output();
  if (status) {
    EXPECT_EQ(exitCode(*status), 0) << s.output();
  }
  // The peak of the whole run: every sample, the last one taken just before the exit.
  m.highWaterKiB = s.highWaterKiB();
  m.maxRssKiB = s.maxRssKiB();
  bool flooded = false;
  for (const auto& r : box.probes())
    flooded = flooded ||
              r.commandLine() == std::vector<std::string>{"apt", "install", "eza", "unzip", "-y"};
  EXPECT_TRUE(flooded);
  return m;
}

class Memory : public testing_support::superuserTest<> {};

TEST_F(Memory, PeakStaysSmallWhileACommandWritesOneGibibyte) {
  measured quiet = runPlan(false);
  measured flood = runPlan(true);
  std::printf(
      "[ figure   ] peak resident memory (VmHWM) of the tool: %ld KiB without the "
      "flood, %ld KiB with 1 GiB of output (%.1f s); wait4 ru_maxrss %ld / %ld KiB\n",
      quiet.highWaterKiB, flood.highWaterKiB, flood.seconds, quiet.maxRssKiB, flood.maxRssKiB);
  RecordProperty("vmhwm_kib_quiet", std::to_string(quiet.highWaterKiB));
  RecordProperty("vmhwm_kib_flood", std::to_string(flood.highWaterKiB));
  RecordProperty("flood_seconds", std::to_string(flood.seconds));
  ASSERT_GT(quiet.highWaterKiB, 0);
  ASSERT_GT(flood.highWaterKiB, 0);
  // The output does not add to the tool's memory beyond its reading buffer and noise.
  EXPECT_LT(flood.highWaterKiB - quiet.highWaterKiB, 4 * 1024);
  // A sanitizer's shadow memory has a size of its own; the bound is for the real build.
  if (!sanitized()) {
    EXPECT_LT(flood.highWaterKiB, 16 * 1024);
  }
}

}  // namespace
}  // namespace robust
