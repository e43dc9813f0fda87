/*
 * Smooths RTT samples into an average and a deviation under a mutex, and derives the clamped
 * retransmission timeout from both.
 */
#include "sctp/rto_manager.hpp"

#include <algorithm>
#include <cmath>

namespace qv::sctp {

rtoManager::rtoManager(double rtoMax) : rtoMax_(rtoMax == 0 ? kDefaultRTOMax : rtoMax) {}

double rtoManager::setNewRTT(double rtt) {
  std::lock_guard lk(mu_);
  if (noUpdate_) return srtt_;
  if (srtt_ == 0) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    // Must precede the srtt_ update, since the deviation is measured against the previous average.
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(srtt_ - rtt);
    srtt_ = 0.875 * srtt_ + 0.125 * rtt;
  }
  // A first sample of 200 gives 200 + 4 * 100 = 600, raised to 1000.
  rto_ = std::min(std::max(srtt_ + 4 * rttvar_, kRTOMin), rtoMax_);
  return srtt_;
}

double rtoManager::getRTO() const {
  std::lock_guard lk(mu_);
  return rto_;
}

double rtoManager::getSRTT() const {
  std::lock_guard lk(mu_);
  return srtt_;
}

}  // namespace qv::sctp
