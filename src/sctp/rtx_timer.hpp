// Retransmission timers with exponential back-off, and the delayed
// acknowledgement timer. Both run on an injected qv::Clock, so a test with a
// ManualClock runs minutes of back-off in microseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "sctp/common/types.hpp"

namespace qv::sctp {

// Timer identifiers, as the association's callbacks receive them.
enum : int {
  timerT1Init = 0,
  timerT1Cookie = 1,
  timerT2Shutdown = 2,
  timerT3RTX = 3,
  timerReconfig = 4,
  // The delayed-acknowledgement timer (no back-off, no retransmissions).
  timerAck = 5,
};

// Retransmission limit meaning "unlimited".
inline constexpr unsigned noMaxRetrans = 0;
// Retransmissions of INIT and COOKIE ECHO before the handshake fails.
inline constexpr unsigned maxInitRetrans = 8;
// Delay of the delayed-acknowledgement timer.
inline constexpr auto ackInterval = std::chrono::milliseconds(200);

class rtxTimerObserver {
 public:
  virtual ~rtxTimerObserver() = default;
  virtual void onRetransmissionTimeout(int id, unsigned nRtos) = 0;
  virtual void onRetransmissionFailure(int id) = 0;
};

class ackTimerObserver {
 public:
  virtual ~ackTimerObserver() = default;
  virtual void onAckTimeout() = 0;
};

// The wait before the (n+1)-th expiry of a run started with `rto`:
// min(rto * 2^n, rtoMax), rtoMax from the 31st step on, whole milliseconds.
std::chrono::milliseconds calculateNextTimeout(Millis rto, unsigned nRtos, Millis rtoMax);

class rtxTimer {
 public:
  // The observer is held weakly: a timer that outlives its association
  // simply stops calling it. rtoMax of zero means 60 s.
  rtxTimer(std::shared_ptr<Clock> clock, int id, std::weak_ptr<rtxTimerObserver> observer, unsigned maxRetrans,
           Millis rtoMax);
  ~rtxTimer();
  rtxTimer(const rtxTimer&) = delete;
  rtxTimer& operator=(const rtxTimer&) = delete;

  // Starts a run unless closed or already running (a running timer keeps
  // its expiry time and back-off count). True when a run was started.
  bool start(Millis rto);
  void stop();
  // Stops for good: start() never succeeds again.
  void close();
  bool isRunning() const;
  int id() const { return id_; }

 private:
  struct State;
  std::shared_ptr<State> st_;
  const int id_;
};

class ackTimer {
 public:
  ackTimer(std::shared_ptr<Clock> clock, std::weak_ptr<ackTimerObserver> observer);
  ~ackTimer();
  ackTimer(const ackTimer&) = delete;
  ackTimer& operator=(const ackTimer&) = delete;

  // Arms the 200 ms timer from the stopped state; false otherwise.
  bool start();
  void stop();
  void close();
  bool isRunning() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace qv::sctp
