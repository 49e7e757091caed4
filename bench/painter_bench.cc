#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "term/render/frame.h"
#include "term/render/width.h"

namespace {

// A screen shaped like the installer's: a title, finished steps with their marks, the
// spinner line, a gradient bar with a counter and the quit hint. Only `spinner` differs
// between two calls.
std::string screen(const std::string& spinner) {
  std::string s = "\x1b[1mSetting up the server\x1b[0m\n\n";
  const char* done[] = {"Configure needrestart", "Set time zone",      "Update packages",
                        "Upgrade packages",      "Install eza, unzip", "Install Caddy",
                        "Install zsh",           "Install Deno"};
  for (const char* step : done) {
    s += "\x1b[38;5;42m\xe2\x9c\x93\x1b[0m ";
    s += step;
    s += '\n';
  }
  s += "\x1b[38;5;205m" + spinner + " \x1b[0mInstall Bun\n";
  for (int i = 0; i < 30; ++i) {
    s += "\x1b[38;2;" + std::to_string(90 + i * 5) + ";86;224m\xe2\x96\x88";
  }
  s += "\x1b[0m  88%  8/9\n\n";
  s += "\x1b[38;5;241mPress q to quit\x1b[0m\n";
  s += "\x1b[38;5;241m  \x1b[0m";
  return s;
}

void BM_PaintSpinnerChangeOf15Lines(benchmark::State& state) {
  const std::string views[2] = {screen("\xe2\xa3\xbe"), screen("\xe2\xa3\xbd")};
  term::frameState st;
  st.width = 80;
  st.height = 40;
  term::paintFrame(st, views[0]);
  size_t bytes = 0;
  int i = 1;  // alternate between the two spinner cells so every paint has one change
  for (auto _ : state) {
    std::string out = term::paintFrame(st, views[i]);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
    i ^= 1;
  }
  state.counters["lines"] = static_cast<double>(st.linesPainted);
  state.counters["bytes_out"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PaintSpinnerChangeOf15Lines);

void BM_PaintUnchangedView(benchmark::State& state) {
  const std::string view = screen("\xe2\xa3\xbe");
  term::frameState st;
  st.width = 80;
  st.height = 40;
  term::paintFrame(st, view);
  for (auto _ : state) benchmark::DoNotOptimize(term::paintFrame(st, view));
}
BENCHMARK(BM_PaintUnchangedView);

void BM_PaintFirstFrameOf15Lines(benchmark::State& state) {
  const std::string view = screen("\xe2\xa3\xbe");
  for (auto _ : state) {
    term::frameState st;
    st.width = 80;
    st.height = 40;
    benchmark::DoNotOptimize(term::paintFrame(st, view));
  }
}
BENCHMARK(BM_PaintFirstFrameOf15Lines);

// 40 colour sequences around 40 cells of text, about 120 cells in all, cut to 80.
std::string lineWith40Escapes() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "\x1b[38;5;" + std::to_string(16 + i) + "mab\xe2\xa3\xbe";
  return s;
}

void BM_CutToWidthWith40Escapes(benchmark::State& state) {
  const std::string line = lineWith40Escapes();
  for (auto _ : state) benchmark::DoNotOptimize(term::cutToWidth(line, 80));
  state.counters["cells_in"] = term::displayWidth(line);
}
BENCHMARK(BM_CutToWidthWith40Escapes);

void BM_DisplayWidthWith40Escapes(benchmark::State& state) {
  const std::string line = lineWith40Escapes();
  for (auto _ : state) benchmark::DoNotOptimize(term::displayWidth(line));
}
BENCHMARK(BM_DisplayWidthWith40Escapes);

}  // namespace
