// The installer's own work for each spinner frame with no UI loop around it: the tick's
// Update, the screen text and the frame's bytes, written with the sleep until the next tick
// in one system call by the program's own sleeper, as the program's cycle writes them. The
// idle benchmark (bench/idle_cpu.sh) measures it beside the program: it is the least that
// any loop calling Update and View at every spinner frame can cost, whatever its shape, so
// what the program costs above it is its loop's share.
//
// Usage: frame_alone SECONDS, in a terminal; it ends by itself after that many seconds of
// ticks. It starts no step: its model is the program's while the first step runs.
#include <fcntl.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/sleep.h"
#include "base/sys.h"
#include "orlavex/model.h"
#include "term/command.h"
#include "term/frame.h"
#include "term/listeners.h"
#include "term/spinner.h"

int main(int argc, char** argv) {
  const long seconds = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "usage: %s SECONDS (1 to 3600)\n", argv[0]);
    return 2;
  }
  // Non-blocking and opened again, as the painter opens its output for the frames it writes
  // with its sleep.
  base::Fd out(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  base::Fd bell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!out.valid() || !bell.valid()) {
    std::fprintf(stderr, "frame_alone: %s\n", std::strerror(errno));
    return 1;
  }
  base::sleeper sleep(bell.get());
  if (sleep.inUse() != base::sleeper::mode::oneCall) {
    std::fprintf(stderr, "frame_alone: the kernel refuses io_uring here\n");
    return 1;
  }

  orlavex::model m = orlavex::initialModel();
  m.startStep = [](int64_t) { return term::Cmd(); };  // nothing is ever run
  term::frameState st;
  // The size as the loop gives it: to the painter, and to the model as its first message.
  if (base::Result<term::resizeMsg> size = term::querySize(1); size.ok()) {
    term::takeFrameSize(st, size->columns, size->rows);
    m = orlavex::Update(std::move(m), *size).first;
  }
  using std::chrono::steady_clock;
  const steady_clock::time_point end = steady_clock::now() + std::chrono::seconds(seconds);
  std::string frame;
  // The first tick is a plain command whose message comes at once; each later one waits
  // for its deadline, and its frame goes out with the sleep before the next.
  term::Msg msg = term::spinnerFirstTick(m.spinner)();
  for (;;) {
    auto [after, cmd] = orlavex::Update(std::move(m), msg);
    m = std::move(after);
    term::paintFrameInto(frame, st, orlavex::View(m));
    const term::tickCommand* t = cmd.tick();
    if (t == nullptr || t->deadline >= end) break;
    base::sleepWrite w{out.get(), frame};
    base::sleeper::woke how = base::sleeper::woke::interrupted;
    while (how == base::sleeper::woke::interrupted)
      how = sleep.sleep(&w, t->deadline - steady_clock::now());
    // A frame the terminal took only in part would leave the next one painted against a
    // screen it does not show; the harness reads all, so that is a failure.
    if (!w.written.ok() || *w.written != frame.size()) {
      std::fprintf(stderr, "frame_alone: the write failed\n");
      return 1;
    }
    msg = t->make(std::chrono::system_clock::now());
  }
  return 0;
}
