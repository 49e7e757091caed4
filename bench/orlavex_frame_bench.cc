// The work of one spinner frame while a step runs: the tick's Update, the screen text and
// the bytes of the paint, as the loop does them ten times a second. Between two frames the
// program sleeps 100 ms, and whatever else runs meanwhile takes the caches: the cold case
// evicts them before every frame (outside the timing) to show that cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orlavex/model.h"
#include "orlavex/plan.h"
#include "term/render/bar.h"
#include "term/command.h"
#include "term/render/frame.h"
#include "term/render/spinner.h"
#include "term/render/style.h"

namespace {

orlavex::model midRun() {
  orlavex::model m = orlavex::initialModel();
  m.progress = term::newBarSettings(40, term::capability::ansi256);
  for (int i = 0; i < 3; ++i) m = orlavex::Update(std::move(m), orlavex::stepDoneMsg{}).first;
  return m;
}

// Larger than the last-level cache of the machines the figures come from.
std::vector<char>& evictionBuffer() {
  static std::vector<char> buffer(64 << 20, 1);
  return buffer;
}

void evictCaches() {
  std::vector<char>& b = evictionBuffer();
  for (size_t i = 0; i < b.size(); i += 64) b[i] = static_cast<char>(b[i] + 1);
  benchmark::ClobberMemory();
}

struct frameWork {
  orlavex::model m = midRun();
  term::frameState st;
  frameWork() {
    st.width = 80;
    st.height = 24;
    term::paintFrame(st, orlavex::View(m, term::capability::ansi256));
  }
  // Update as the loop calls it: the model moved in, the next one moved back.
  term::Cmd update(const term::Msg& msg) {
    auto [next, cmd] = orlavex::Update(std::move(m), msg);
    m = std::move(next);
    return cmd;
  }
  size_t once() {
    term::Msg msg = term::spinnerTickMsg{m.spinner.id, m.spinner.tag};
    benchmark::DoNotOptimize(update(msg));
    std::string view = orlavex::View(m, term::capability::ansi256);
    return term::paintFrame(st, view).size();
  }
};

void BM_SpinnerFrameWarm(benchmark::State& state) {
  frameWork w;
  size_t bytes = 0;
  for (auto _ : state) bytes = w.once();
  state.counters["bytes_out"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SpinnerFrameWarm);

void BM_SpinnerFrameCold(benchmark::State& state) {
  frameWork w;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    evictCaches();
    state.ResumeTiming();
    bytes = w.once();
  }
  state.counters["bytes_out"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SpinnerFrameCold)->Iterations(2000);

// Each part of a cold frame on its own: 0 the Update, 1 the screen text, 2 the paint, and 3
// nothing, which is what the timing around a cold call costs by itself. The parts share
// code and data (the allocator, the copies), so they add up to more than a whole frame.
void BM_SpinnerFrameColdPart(benchmark::State& state) {
  frameWork w;
  const int64_t part = state.range(0);
  std::string view = orlavex::View(w.m, term::capability::ansi256);
  for (auto _ : state) {
    term::Msg msg = term::spinnerTickMsg{w.m.spinner.id, w.m.spinner.tag};
    // What comes before the part is done warm, so the part sees the state it would.
    if (part != 0) benchmark::DoNotOptimize(w.update(msg));
    if (part == 2) view = orlavex::View(w.m, term::capability::ansi256);
    state.PauseTiming();
    evictCaches();
    state.ResumeTiming();
    if (part == 0) benchmark::DoNotOptimize(w.update(msg));
    if (part == 1) benchmark::DoNotOptimize(orlavex::View(w.m, term::capability::ansi256));
    if (part == 2) benchmark::DoNotOptimize(term::paintFrame(w.st, view));
  }
}
BENCHMARK(BM_SpinnerFrameColdPart)->ArgName("part")->DenseRange(0, 3)->Iterations(2000);

}  // namespace
