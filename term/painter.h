#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/sleep.h"
#include "base/sys.h"
#include "term/frame.h"

namespace term {

/// The painter: puts the latest stored view on the terminal in place, at the ticks of a frame
/// timer. Its state sits behind one lock that no write holds, so storing a view never waits
/// for the terminal; writes are serialised by a lock of their own.
class painter {
 public:
  /// A painter writing to `outFd` (not owned), with frame ticks `period` apart.
  explicit painter(int outFd,
                   std::chrono::nanoseconds period = std::chrono::nanoseconds(16'666'666));
  /// Stops the timer if it runs.
  ~painter();
  painter(const painter&) = delete;
  painter& operator=(const painter&) = delete;

  /// Makes `view` the pending view, replacing one not yet painted; "" is stored as " ".
  /// While the timer runs, a view stored a period or more after the last paint is painted
  /// at once by the caller, as far as the output takes it without waiting; otherwise the
  /// timer paints it one period after the last paint. Never waits for the output.
  void storeView(std::string view);
  /// Takes a new terminal size: clears the last frame and its lines so that the next paint
  /// rewrites every line from its first column; lines painted keeps its value.
  void takeSize(int columns, int rows);
  /// Paints one frame now, in a single write; used by the timer and for the last frame.
  void paint();
  /// Writes a start or end sequence to the output.
  void writeSequence(std::string_view seq);
  /// Starts the frame timer thread; the start counts as a paint, so the first frame comes
  /// one period from now. Does nothing when it already runs. Fails only when no thread can
  /// be started.
  base::Result<> startTimer();
  /// Stops the timer thread and waits for it to finish; paints nothing new, but finishes a
  /// frame the output has taken only in part.
  void stopTimer();

  /// Calls `writeFailed` with the error number of the first write to the output that
  /// fails, and `faulted` with a description and trace of a fault on the timer's thread;
  /// neither may block. Set before the timer starts.
  void watch(std::function<void(int)> writeFailed,
             std::function<void(std::string, std::string)> faulted);
  /// A due frame on its way out with its thread's next sleep (`base::sleeper`), which
  /// writes `write`. Holds the writer lock while it lives; going away, it takes what the
  /// sleep wrote, and the rest of the frame goes out through the timer.
  class sleepFrame {
   public:
    /// What the sleep writes, and where it tells what became of it.
    base::sleepWrite write;
    sleepFrame(sleepFrame&& o) noexcept
        : write(o.write), p_(std::exchange(o.p_, nullptr)), lock_(std::move(o.lock_)) {}
    sleepFrame& operator=(sleepFrame&&) = delete;
    ~sleepFrame();

   private:
    friend class painter;
    sleepFrame(painter& p, std::unique_lock<std::mutex> lock) : p_(&p), lock_(std::move(lock)) {}
    painter* p_;
    std::unique_lock<std::mutex> lock_;
  };

  /// From now on a view that a store finds due is not written by the store but left for
  /// `frameForSleep`: the storing thread's next sleep writes it in the same system call.
  /// `wakeSleeper` cuts that sleep short for a writer that must wait for the frame; it may
  /// be called when nobody sleeps, and then the next sleep must not begin. Set before the
  /// timer starts.
  void paintInSleep(std::function<void()> wakeSleeper);
  /// The frame of the view that is due, built for the caller's next sleep; nothing when no
  /// view is due, or when a writer is busy or waits (the timer paints it then).
  std::optional<sleepFrame> frameForSleep();
  /// Paints nothing until `resumeBelow`: the terminal belongs to the shell meanwhile.
  void pause();
  /// Paints again, the whole frame from the line the cursor is on, as on a new screen:
  /// the shell's lines above it stay.
  void resumeBelow();

 private:
  friend struct painterProbe;  // the tests' view of the state (term/painter_test.h)

  void frameLocked();
  bool dueNowLocked() const;
  size_t writeNow(std::string_view bytes);
  void finishUnwritten();
  void writeOut(std::string_view bytes);
  void writeFailedWith(int err);
  void armLocked();
  void timerLoop();
  void timerTicks();
  void tookFromSleep(const base::sleepWrite& w);

  const int outFd_;
  const std::chrono::nanoseconds period_;
  const base::Fd nowFd_;  // the output, for writes that must not wait; may be invalid
  // Taken before `mu_` by whatever writes, held for the write: writes never interleave,
  // and a store, which takes `mu_` alone, never waits for the terminal.
  std::mutex writeMu_;
  bool writeFailed_ = false;  // a write failed and was reported; guarded by writeMu_
  std::string frame_;  // the frame being written, its buffer kept; guarded by writeMu_
  mutable std::mutex mu_;  // guards everything below but the timer thread itself
  std::string pending_;
  frameState st_;
  bool running_ = false;                   // the timer thread is up
  bool paused_ = false;                    // the shell has the terminal
  std::function<void(int)> onWriteFailed_;
  std::function<void(std::string, std::string)> onFault_;
  std::function<void()> wakeSleeper_;      // set: due frames go out with the storer's sleep
  std::atomic<int> writersWaiting_{0};     // writers that woke the sleeper and wait for it
  bool armed_ = false;                     // the timer is set
  std::string unwritten_;                  // the rest of a frame the output did not take
  std::chrono::steady_clock::time_point lastPaint_;  // when the last frame was built
  base::Fd tick_;  // timerfd on the monotonic clock, set only while something waits to be painted
  base::Fd stop_;  // eventfd that tells the timer thread to end
  std::mutex timerMu_;  // serialises starting and stopping the timer
  std::thread timer_;
};

}  // namespace term
