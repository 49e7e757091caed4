// The UI loop with the least a model can do while a step waits: a spinner ticks ten times a
// second, and the screen is its cell and one word. The idle benchmark (bench/idle_cpu.sh)
// measures it beside the program: what it costs is the loop's own share of a frame (its
// poll, the painter, the frame's write), apart from the installer's model and screen.
//
// Usage: loop_floor SECONDS, in a terminal; it ends by itself after that many seconds of
// ticks.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "term/command.h"
#include "term/loop/loop.h"
#include "term/render/spinner.h"
#include "term/render/style.h"

namespace {

struct floorModel {
  term::spinner spin = term::newSpinner();
  long ticksLeft = 0;
};

term::Cmd Init(const floorModel& m) { return term::spinnerFirstTick(m.spin); }

std::pair<floorModel, term::Cmd> Update(floorModel m, const term::Msg& msg) {
  const auto* t = std::any_cast<term::spinnerTickMsg>(&msg);
  if (t == nullptr) return {std::move(m), nullptr};
  if (--m.ticksLeft < 0) return {std::move(m), term::quit()};
  auto [s, cmd] = term::updateSpinner(std::move(m.spin), *t);
  m.spin = std::move(s);
  return {std::move(m), std::move(cmd)};
}

std::string View(const floorModel& m) {
  std::string s = "  ";
  s += term::spinnerCell(m.spin, term::capability::noColor);
  s += " waiting\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "usage: %s SECONDS (1 to 3600)\n", argv[0]);
    return 2;
  }
  floorModel m;
  m.ticksLeft = seconds * 10;
  const term::runEnd r = term::run(m);
  if (r.err) {
    std::fprintf(stderr, "loop_floor: %s\n", r.err->text().c_str());
    return 1;
  }
  return 0;
}
