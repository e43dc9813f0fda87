/*
 * Works out due times from the times callers pass in; a run keeps its starting RTO and backs off
 * by its count of expiries.
 */
#include "sctp/socket/rtx_timer.hpp"

#include <cmath>

#include "sctp/tx/rto_manager.hpp"

namespace qv::sctp {

std::chrono::milliseconds calculateNextTimeout(Millis rto, unsigned nRtos, Millis rtoMax) {
  if (rtoMax == Millis::zero()) rtoMax = kDefaultRTOMax;
  Millis wait = rtoMax;
  // With an RTO of 1 s and a maximum of 60 s, n = 3 gives 8 s, and n = 6 would give 64 s and is
  // capped at 60 s.
  if (nRtos <= 30) wait = std::min(rto * std::ldexp(1.0, static_cast<int>(nRtos)), rtoMax);
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait);
}

rtxTimer::rtxTimer(unsigned maxRetrans, Millis rtoMax)
    : maxRetrans_(maxRetrans), rtoMax_(rtoMax == Millis::zero() ? kDefaultRTOMax : rtoMax) {}

bool rtxTimer::start(Millis rto, TimePoint now) {
  if (closed_ || running_) return false;
  running_ = true;
  nRtos_ = 0;
  rto_ = rto;
  due_ = now + calculateNextTimeout(rto_, 0, rtoMax_);
  return true;
}

rtxTimer::Expiry rtxTimer::expire(TimePoint now) {
  if (!running_ || now < due_) return Expiry::notYet;
  ++nRtos_;
  // With a limit of 8, the first eight expiries return timeout and the ninth returns failure.
  if (maxRetrans_ != noMaxRetrans && nRtos_ > maxRetrans_) {
    running_ = false;
    return Expiry::failure;
  }
  due_ = now + calculateNextTimeout(rto_, nRtos_, rtoMax_);
  return Expiry::timeout;
}

bool ackTimer::start(TimePoint now) {
  if (state_ != stopped) return false;
  state_ = started;
  due_ = now + ackInterval;
  return true;
}

bool ackTimer::expire(TimePoint now) {
  if (state_ != started || now < due_) return false;
  state_ = stopped;
  return true;
}

}  // namespace qv::sctp
