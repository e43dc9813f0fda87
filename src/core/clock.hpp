// Injectable time: a clock and a timer service.
//
// Protocol cores never read the time themselves; they are handed "now" or a
// Clock. The real clock runs on the monotonic clock with one timer thread; the
// manual clock only moves when a test calls advance(), and then runs the
// timers that fell due, in order, on the calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// A "no deadline" marker for APIs that take a TimePoint.
inline constexpr TimePoint kNoDeadline = TimePoint::max();

class TimerHandle {
 public:
  TimerHandle() = default;
  // Stops the timer. True when it had not fired yet (it never will now).
  bool cancel();
  bool valid() const { return state_ != nullptr; }

  struct State;  // owned by the clock and the handle together
  explicit TimerHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Wall-clock time (for timestamps shown to people or signed by the service).
  virtual WallTime wallNow() const = 0;
  // Runs fn once `d` from now (on the timer thread, or inside advance() for
  // the manual clock). fn must not block for long.
  virtual TimerHandle after(Duration d, std::function<void()> fn) = 0;

  // Waits on cv (with `lk` held on entry and exit) until pred() is true or
  // the clock reaches `deadline`. Returns pred()'s final value. Wake-ups of
  // cv must be done after changing the predicate's state under lk's mutex.
  virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                         const std::function<bool()>& pred) = 0;

  // Sleeps for d (use Context::sleep for a sleep that a cancel cuts short).
  void sleepFor(Duration d);
};

// The process's real clock (monotonic time, one timer thread).
std::shared_ptr<Clock> realClock();

class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  TimePoint now() const override;
  WallTime wallNow() const override;
  TimerHandle after(Duration d, std::function<void()> fn) override;
  bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, TimePoint deadline,
                 const std::function<bool()>& pred) override;

  // Moves time forward by d, firing due timers in time order (each at its own
  // time: now() inside a callback reads the timer's due time).
  void advance(Duration d);
  // Moves to the next pending timer and fires it; false when none is pending.
  bool advanceToNext();
  // Number of timers waiting.
  size_t pendingTimers() const;
  // Time of the earliest pending timer, or kNoDeadline.
  TimePoint nextDue() const;
  // Sets the wall clock that wallNow() reports at the current time.
  void setWall(WallTime w);
  // Blocks until `n` threads are waiting in waitUntil with a finite deadline
  // or in sleepFor (helps tests hand time to a blocked task deterministically).
  bool waitForSleepers(size_t n, std::chrono::milliseconds realTimeout = std::chrono::milliseconds(5000));
  // Blocks until a thread waits in waitUntil (or sleepFor) for exactly
  // `deadline`: a test that knows which wait it is after is not misled by
  // others that come and go.
  bool waitForSleeperUntil(TimePoint deadline,
                           std::chrono::milliseconds realTimeout = std::chrono::milliseconds(5000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
