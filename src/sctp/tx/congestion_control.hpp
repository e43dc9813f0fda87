// Congestion control of the data this side sends, behind a small interface
// so that another algorithm can take its place. The association tells the
// controller what happened (bytes acknowledged, a loss seen, a timeout) and
// asks it how much may be in flight; the controller knows nothing of
// queues, packets or timers.
//
// Part of the I/O-free core: no lock, no clock.
#pragma once

#include <cstdint>
#include <memory>

#include "sctp/common/types.hpp"

namespace qv::sctp {

class CongestionControl {
 public:
  // What an advance of the cumulative acknowledgement did to the window,
  // so the caller can report it.
  enum class Growth {
    none,                 // congestion avoidance, not yet a window's worth acked
    congestionAvoidance,  // grew by one MTU
    slowStart,            // grew by the bytes acked
    held,                 // slow start, but in fast recovery or with nothing to send
  };

  virtual ~CongestionControl() = default;
  virtual uint32_t cwnd() const = 0;
  virtual uint32_t ssthresh() const = 0;
  virtual bool inFastRecovery() const = 0;
  // The highest TSN outstanding when fast recovery began.
  virtual Tsn fastRecoveryExitPoint() const = 0;

  // The peer's first advertised window (INIT or INIT ACK) bounds slow start.
  virtual void onPeerInitialWindow(uint32_t arwnd) = 0;
  // The cumulative acknowledgement moved, acknowledging `bytesAcked` new
  // bytes; `dataPending` says whether data waits to be sent (an idle
  // sender does not grow its window).
  virtual Growth onCumulativeAckAdvanced(uint64_t bytesAcked, bool dataPending) = 0;
  // A chunk left the in-flight queue by the cumulative acknowledgement;
  // true when that ends fast recovery.
  virtual bool onChunkAcked(Tsn tsn) = 0;
  // A chunk was reported missing for the third time; true when that starts
  // fast recovery (the window halves), false when already recovering.
  virtual bool onThirdMiss(Tsn highestNewlyAcked) = 0;
  // T3-rtx expired: back to one MTU.
  virtual void onRetransmissionTimeout() = 0;
};

// The standard algorithm (RFC 9260 7.2): slow start, congestion avoidance
// with partial bytes acked, fast recovery, and the collapse on T3-rtx.
std::unique_ptr<CongestionControl> newStandardCongestionControl(uint32_t mtu);

}  // namespace qv::sctp
