// The installer's own work for each spinner frame with no UI loop around it: the tick's
// Update, the screen text and the frame's bytes, written with a plain write and then a
// poll until the next tick. The idle benchmark (bench/idle_cpu.sh) measures it beside the
// program: it is the least that any loop calling Update and View at every spinner frame
// can cost, whatever its shape, so what the program costs above it is its loop's share.
//
// Usage: frame_alone SECONDS, in a terminal; it ends by itself after that many seconds of
// ticks. It starts no step: its model is the program's while the first step runs.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/sys.h"
#include "orlavex/model.h"
#include "term/command.h"
#include "term/render/frame.h"
#include "term/render/spinner.h"

int main(int argc, char** argv) {
  const long seconds = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "usage: %s SECONDS (1 to 3600)\n", argv[0]);
    return 2;
  }
  orlavex::model m = orlavex::initialModel();
  m.startStep = [](int64_t) { return term::Cmd(); };  // nothing is ever run
  term::frameState st;
  // The size as the loop gives it: to the painter, and to the model as its first message.
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    term::takeFrameSize(st, ws.ws_col, ws.ws_row);
    m = orlavex::Update(std::move(m), term::resizeMsg{ws.ws_col, ws.ws_row}).first;
  }
  using std::chrono::steady_clock;
  const steady_clock::time_point end = steady_clock::now() + std::chrono::seconds(seconds);
  std::string frame;
  // The first tick is a plain command whose message comes at once; each later one waits
  // for its deadline, after the frame of the one before.
  term::Msg msg = term::spinnerFirstTick(m.spinner)();
  for (;;) {
    auto [after, cmd] = orlavex::Update(std::move(m), msg);
    m = std::move(after);
    term::paintFrameInto(frame, st, orlavex::View(m));
    const term::tickCommand* t = cmd.tick();
    if (t == nullptr || t->deadline >= end) break;
    if (auto r = base::writeAll(STDOUT_FILENO, frame.data(), frame.size()); !r.ok()) {
      std::fprintf(stderr, "frame_alone: %s\n", r.error().text().c_str());
      return 1;
    }
    for (;;) {
      auto left = std::max(t->deadline - steady_clock::now(), steady_clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      if (::ppoll(nullptr, 0, &ts, nullptr) == 0) break;
    }
    msg = t->make(std::chrono::system_clock::now());
  }
  return 0;
}
