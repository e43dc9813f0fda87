/*
 * Keeps the congestion window in bytes, growing it on acknowledgements and cutting it on loss.
 * Above ssthresh_ it grows by one MTU per window acknowledged, otherwise by the bytes
 * acknowledged. Until onPeerInitialWindow sets ssthresh_, its zero puts any nonzero window in the
 * first mode. While inFastRecovery_ is set, further misses do not cut the window again.
 */
#include "sctp/tx/congestion_control.hpp"

#include <algorithm>

namespace qv::sctp {

namespace {

class standardCongestionControl final : public CongestionControl {
 public:
  // An mtu of 1200 gives min(4800, max(2400, 4380)) = 4380.
  explicit standardCongestionControl(uint32_t mtu)
      : mtu_(mtu), cwnd_(std::min<uint32_t>(4 * mtu, std::max<uint32_t>(2 * mtu, 4380))) {}

  uint32_t cwnd() const override { return cwnd_; }
  uint32_t ssthresh() const override { return ssthresh_; }
  bool inFastRecovery() const override { return inFastRecovery_; }
  Tsn fastRecoveryExitPoint() const override { return exitPoint_; }

  void onPeerInitialWindow(uint32_t arwnd) override { ssthresh_ = arwnd; }

  Growth onCumulativeAckAdvanced(uint64_t bytesAcked, bool dataPending) override {
    if (cwnd_ > ssthresh_) {
      partialBytesAcked_ += static_cast<uint32_t>(bytesAcked);
      if (partialBytesAcked_ >= cwnd_ && dataPending) {
        partialBytesAcked_ -= cwnd_;
        cwnd_ += mtu_;
        return Growth::congestionAvoidance;
      }
      return Growth::none;
    }
    if (!inFastRecovery_ && dataPending) {
      // At most doubles per call: from 4380, 3000 acked bytes give 7380, but 9000 give 8760.
      cwnd_ += static_cast<uint32_t>(std::min<uint64_t>(bytesAcked, cwnd_));
      return Growth::slowStart;
    }
    return Growth::held;
  }

  bool onChunkAcked(Tsn tsn) override {
    // Matched by equality, so recovery ends only if the caller reports the exit point itself.
    if (!inFastRecovery_ || tsn != exitPoint_) return false;
    inFastRecovery_ = false;
    return true;
  }

  bool onThirdMiss(Tsn highestNewlyAcked) override {
    if (inFastRecovery_) return false;
    inFastRecovery_ = true;
    exitPoint_ = highestNewlyAcked;
    ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
    cwnd_ = ssthresh_;
    partialBytesAcked_ = 0;
    return true;
  }

  void onRetransmissionTimeout() override {
    // Must precede the drop of cwnd_, or the result would be the 4 MTU floor every time.
    ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
    cwnd_ = mtu_;
  }

 private:
  const uint32_t mtu_;
  uint32_t cwnd_;
  // Zero until the peer's window is known.
  uint32_t ssthresh_ = 0;
  // Bytes acknowledged in congestion avoidance since the window last grew.
  uint32_t partialBytesAcked_ = 0;
  bool inFastRecovery_ = false;
  Tsn exitPoint_{0};
};

}  // namespace

std::unique_ptr<CongestionControl> newStandardCongestionControl(uint32_t mtu) {
  return std::make_unique<standardCongestionControl>(mtu);
}

}  // namespace qv::sctp
