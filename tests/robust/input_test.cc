// Key input that must not quit however the terminal's reads cut it, and a paste whose end
// never comes: neither a q inside a paste nor a stray start marker may decide the run.
// Each run holds in step 4, whose stand-in sleeps, until the test types.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "tests/robust/fixture.h"
#include "tests/superuser.h"

namespace robust {
namespace {

using namespace std::chrono_literals;

// The tool reads 256 bytes at a time: a filler of 256 - k bytes puts the first k bytes of
// the paste start marker at the end of one read and the rest in the next.
std::string markerCutAfter(size_t k) {
  return std::string(256 - k, 'x') + "\x1b[200~ q \x03 q \x1b[201~";
}

struct typedCase {
  std::string name;
  std::string bytes;
};

void PrintTo(const typedCase& c, std::ostream* os) { *os << c.name; }

class TypedWithoutQuitting
    : public testing_support::superuserTest<testing::TestWithParam<typedCase>> {};

TEST_P(TypedWithoutQuitting, RunGoesOnAndALaterQStillQuits) {
  sandbox box;
  ptySession s(box.launchOf(toolBinary(), kHoldInAptUpdate));
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
  s.type(GetParam().bytes);
  // Longer than a paste may stay open without a byte, so nothing is still held.
  ASSERT_FALSE(s.wait(1500ms)) << "the input quit the run:\n" << s.output();
  s.type("q");
  auto status = s.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
}

std::vector<typedCase> typedCases() {
  std::vector<typedCase> v;
  for (size_t k = 1; k < 6; ++k)
    v.push_back({"PasteMarkerCutAfterByte" + std::to_string(k), markerCutAfter(k)});
  v.push_back({"EscEscQ", "\x1b\x1bq"});
  v.push_back({"EscEscCtrlC", "\x1b\x1b\x03"});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Input, TypedWithoutQuitting, testing::ValuesIn(typedCases()),
                         [](const auto& i) { return i.param.name; });

// A paste start marker whose end never comes (a multiplexer detached mid-paste): a quit
// key typed alone a while after it still quits, at once, at any point of the second in
// which the open paste would otherwise take in every byte.
struct strayCase {
  std::string name;
  std::string key;
  std::chrono::milliseconds after;  // from the start marker to the first key
  std::chrono::milliseconds every;  // between further presses of the same key
};

void PrintTo(const strayCase& c, std::ostream* os) { *os << c.name; }

class AfterAStrayPasteStart
    : public testing_support::superuserTest<testing::TestWithParam<strayCase>> {};

TEST_P(AfterAStrayPasteStart, AQuitKeyAloneQuits) {
  const strayCase& c = GetParam();
  sandbox box;
  ptySession s(box.launchOf(toolBinary(), kHoldInAptUpdate));
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();
  s.type("\x1b[200~");
  s.readFor(c.after);
  // Pressed again and again until the tool has begun to end (its end sequences come just
  // before the terminal is restored, after which 0x03 would raise SIGINT), at most five
  // times: before, the open paste took every press in and restarted its second.
  int presses = 0;
  bool ending = false;
  while (presses < 5 && !ending) {
    s.type(c.key);
    ++presses;
    ending = s.waitFor(kEndSequences, c.every);
  }
  ASSERT_TRUE(ending) << "the quit key was taken as pasted text:\n" << s.output();
  EXPECT_EQ(presses, 1) << "the first press did not quit";
  std::optional<int> status = s.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
}

INSTANTIATE_TEST_SUITE_P(Input, AfterAStrayPasteStart,
                         testing::Values(strayCase{"QAfter300ms", "q", 300ms, 1500ms},
                                         strayCase{"QAfter900ms", "q", 900ms, 1500ms},
                                         strayCase{"CtrlCEveryHalfSecond", "\x03", 500ms, 500ms}),
                         [](const auto& i) { return i.param.name; });

// 100 MiB after a paste start marker that is never closed, q and ctrl+c among them: the
// tool keeps a bounded part, and once the burst is over a typed q quits within 3 s. In
// the plain build the address space is limited too, as a small machine's might be.
class EndlessPaste : public testing_support::superuserTest<> {};

TEST_F(EndlessPaste, MemoryStaysBoundedAndAQTypedAfterItQuits) {
  sandbox box;
  ptyOptions l = box.launchOf(toolBinary(), kHoldInAptUpdate);
  if (!sanitized()) l.limits = {{RLIMIT_AS, 512ULL << 20}};
  ptySession s(l);
  ASSERT_TRUE(waitForProbe(s, box, kAptUpdate, 20s)) << s.output();

  s.type("\x1b[200~");
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += "a q \x03 ";
  chunk.resize(1u << 20);
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(s.typeWithin(chunk, 60s)) << "the tool stopped reading after " << i << " MiB";
    s.sampleHighWater();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_FALSE(s.wait(1500ms)) << "the paste quit the run:\n" << s.output().substr(0, 2000);

  auto typed = std::chrono::steady_clock::now();
  s.type("q");
  auto status = s.wait(10s);
  auto took = std::chrono::steady_clock::now() - typed;
  ASSERT_TRUE(status) << "a q typed after the paste did not quit";
  EXPECT_EQ(termSignal(*status), 0) << "wait status " << *status;
  EXPECT_EQ(exitCode(*status), 130) << "wait status " << *status;
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(sameAttributes(s.attributes(), s.initialAttributes()));
  std::printf("[ figure   ] 100 MiB pasted in %.1f s; peak resident memory %ld KiB; q quit "
              "after %.0f ms\n",
              seconds, s.highWaterKiB(),
              std::chrono::duration<double, std::milli>(took).count());
  RecordProperty("paste_vmhwm_kib", std::to_string(s.highWaterKiB()));
  ASSERT_GT(s.highWaterKiB(), 0);
  // A sanitizer's shadow memory and quarantine have sizes of their own.
  if (!sanitized()) {
    EXPECT_LT(s.highWaterKiB(), 64 * 1024);
  }
}

}  // namespace
}  // namespace robust
