// The cost of building the screen text, which the loop does after every update: with a
// step running, ten times a second for the spinner alone.
#include <benchmark/benchmark.h>

#include <string>

#include "orlavex/model.h"
#include "orlavex/plan.h"
#include "orlavex/styles.h"
#include "term/render/bar.h"
#include "term/render/style.h"

namespace {

orlavex::model midRun() {
  orlavex::model m = orlavex::initialModel();
  m.progress = term::newBarSettings(40, term::capability::ansi256);
  for (int i = 0; i < 3; ++i) m = orlavex::Update(m, orlavex::stepDoneMsg{}).first;
  return m;
}

void BM_ScreenMidRun256(benchmark::State& state) {
  orlavex::model m = midRun();
  for (auto _ : state) benchmark::DoNotOptimize(orlavex::View(m, term::capability::ansi256));
}
BENCHMARK(BM_ScreenMidRun256);

void BM_BarMidRun256(benchmark::State& state) {
  term::barSettings b = term::newBarSettings(40, term::capability::ansi256);
  for (auto _ : state) {
    // The bar is given by reference; what the benchmark keeps is where it is.
    const std::string* bar = &term::drawBar(b, 3.0 / 9.0);
    benchmark::DoNotOptimize(bar);
  }
}
BENCHMARK(BM_BarMidRun256);

void BM_BarFullTrueColor(benchmark::State& state) {
  term::barSettings b = term::newBarSettings(40, term::capability::trueColor);
  for (auto _ : state) {
    // The bar is given by reference; what the benchmark keeps is where it is.
    const std::string* bar = &term::drawBar(b, 1.0);
    benchmark::DoNotOptimize(bar);
  }
}
BENCHMARK(BM_BarFullTrueColor);

void BM_QuitHint256(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        term::applyStyle(orlavex::subtleStyle, "\n  press q to quit\n", term::capability::ansi256));
}
BENCHMARK(BM_QuitHint256);

void BM_SpinnerTickUpdate(benchmark::State& state) {
  orlavex::model m = midRun();
  for (auto _ : state) {
    auto [next, cmd] = orlavex::Update(m, term::spinnerTickMsg{m.spinner.id, m.spinner.tag});
    m = std::move(next);
    benchmark::DoNotOptimize(cmd);
  }
}
BENCHMARK(BM_SpinnerTickUpdate);

}  // namespace
