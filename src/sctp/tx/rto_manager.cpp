/*
 * Smooths round-trip samples and derives a clamped retransmission timeout from them.
 */
#include "sctp/tx/rto_manager.hpp"

#include <algorithm>

namespace qv::sctp {

rtoManager::rtoManager(Millis rtoMax) : rtoMax_(rtoMax == Millis::zero() ? kDefaultRTOMax : rtoMax) {}

Millis rtoManager::setNewRTT(Millis rtt) {
  if (srtt_ == Millis::zero()) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
  } else {
    // Updated before srtt_, because the deviation is measured against the old estimate.
    rttvar_ = 0.75 * rttvar_ + 0.25 * (srtt_ > rtt ? srtt_ - rtt : rtt - srtt_);
    srtt_ = 0.875 * srtt_ + 0.125 * rtt;
  }
  rto_ = std::min(std::max(srtt_ + 4 * rttvar_, kRTOMin), rtoMax_);
  return srtt_;
}

}  // namespace qv::sctp
