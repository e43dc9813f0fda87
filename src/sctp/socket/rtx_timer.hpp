// Retransmission timers with exponential back-off, and the delayed
// acknowledgement timer, as plain state: no clock, no thread, no callback.
// The association starts and stops them with the time of the event it
// handles; its driver asks for the earliest expiry, keeps one entry on the
// real (or a test's manual) clock for it, and hands the expiry back with
// the time it fired at. So a test runs minutes of back-off in microseconds.
#pragma once

#include <cstdint>

#include "core/clock.hpp"
#include "sctp/common/types.hpp"

namespace qv::sctp {

// Timer identifiers.
enum : int {
  timerT1Init = 0,
  timerT1Cookie = 1,
  timerT2Shutdown = 2,
  timerT3RTX = 3,
  timerReconfig = 4,
  // The delayed-acknowledgement timer (no back-off, no retransmissions).
  timerAck = 5,
};
inline constexpr int kNumTimers = 6;

// Retransmission limit meaning "unlimited".
inline constexpr unsigned noMaxRetrans = 0;
// Retransmissions of INIT and COOKIE ECHO before the handshake fails.
inline constexpr unsigned maxInitRetrans = 8;
// Delay of the delayed-acknowledgement timer.
inline constexpr auto ackInterval = std::chrono::milliseconds(200);

// The wait before the (n+1)-th expiry of a run started with `rto`:
// min(rto * 2^n, rtoMax), rtoMax from the 31st step on, whole milliseconds.
std::chrono::milliseconds calculateNextTimeout(Millis rto, unsigned nRtos, Millis rtoMax);

class rtxTimer {
 public:
  // rtoMax of zero means 60 s.
  rtxTimer(unsigned maxRetrans, Millis rtoMax);

  // Starts a run at `now` unless closed or already running (a running
  // timer keeps its expiry time and back-off count). True when a run was
  // started.
  bool start(Millis rto, TimePoint now);
  void stop() { running_ = false; }
  // Stops for good: start() never succeeds again.
  void close() {
    running_ = false;
    closed_ = true;
  }
  bool isRunning() const { return running_; }
  // The next expiry of the current run; kNoDeadline when not running.
  TimePoint due() const { return running_ ? due_ : kNoDeadline; }

  enum class Expiry { notYet, timeout, failure };
  // What the time `now` means for the run. On `timeout` the run goes on
  // (backed off) and nRtos() counts this expiry; on `failure` it passed its
  // limit and stopped. A timer that is not running, or not yet due, says
  // notYet.
  Expiry expire(TimePoint now);
  // Expiries of the current run.
  unsigned nRtos() const { return nRtos_; }

 private:
  const unsigned maxRetrans_;
  const Millis rtoMax_;
  bool running_ = false;
  bool closed_ = false;
  unsigned nRtos_ = 0;
  Millis rto_{0};
  TimePoint due_{};
};

class ackTimer {
 public:
  // Arms the 200 ms timer from the stopped state; false otherwise.
  bool start(TimePoint now);
  void stop() {
    if (state_ == started) state_ = stopped;
  }
  void close() { state_ = closed; }
  bool isRunning() const { return state_ == started; }
  TimePoint due() const { return state_ == started ? due_ : kNoDeadline; }
  // True when the timer was running and is due at `now`; it is then stopped.
  bool expire(TimePoint now);

 private:
  enum { stopped, started, closed } state_ = stopped;
  TimePoint due_{};
};

}  // namespace qv::sctp
