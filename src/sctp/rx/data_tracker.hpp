// What this side has received of the peer's DATA and what to acknowledge:
// the cumulative TSN, the chunks held beyond it (gaps), the duplicates
// seen since the last SACK, and when the next SACK is due (at once, after
// the delayed-acknowledgement timer, or not at all).
//
// Part of the I/O-free core: no lock, no clock, no timers. The association
// arms or stops the delayed-acknowledgement timer on the decision it gets
// back, and hands the chunks on to the streams' reassembly queues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sctp/packet/chunk/selective_ack.hpp"
#include "sctp/common/types.hpp"
#include "sctp/rx/payload_queue.hpp"

namespace qv::sctp {

enum ackStateT : int { ackStateIdle = 0, ackStateImmediate = 1, ackStateDelay = 2 };

// The largest TSN distance accepted ahead of the cumulative point.
uint32_t getMaxTSNOffset(uint32_t maxReceiveBufferSize);

class DataTracker {
 public:
  // What to do about the acknowledgement timer after a packet.
  enum class AckDecision { none, sendNow, startDelayTimer };

  explicit DataTracker(uint32_t maxReceiveBufferSize)
      : maxTSNOffset_(getMaxTSNOffset(maxReceiveBufferSize)) {}

  // The peer's initial TSN, from its INIT or INIT ACK.
  void setPeerInitialTsn(Tsn t) { cumulative_ = t - 1; }
  // The highest TSN below which everything has arrived.
  Tsn cumulativeTsn() const { return cumulative_; }

  // True when the chunk is new and inside the receive window.
  bool isAcceptable(const chunkPayloadData& d) const {
    return held_.canPush(d, cumulative_.value(), maxTSNOffset_);
  }
  // True when the TSN fills a gap below the highest one held (accepted
  // even with a full receive buffer: it lets data already held move on).
  bool fillsGap(Tsn t) const {
    auto last = held_.getLastTSNReceived();
    return last && t < Tsn(*last);
  }
  // Keeps the chunk; a duplicate is remembered for the next SACK instead.
  void accept(const payloadDataPtr& d) { held_.push(d, cumulative_.value()); }
  // Moves the cumulative TSN over what has arrived in sequence; true when
  // it moved.
  bool advance();
  // The peer's FORWARD TSN: everything up to `newCumulative` counts as
  // received, what is held below it is dropped. False (nothing changed)
  // when it is not ahead of the cumulative TSN.
  bool forwardTo(Tsn newCumulative);
  bool hasGaps() const { return !held_.empty(); }
  std::string gapsString() const { return held_.getGapAckBlocksString(cumulative_.value()); }

  // ---- when to acknowledge -------------------------------------------------
  // A packet starts: the triggers of the previous one are forgotten.
  void beginPacket() { delayedAckTriggered_ = immediateAckTriggered_ = false; }
  // Data (or a FORWARD TSN) was handled; `sackImmediately` is the chunk's
  // I bit. Every second packet, any gap and the I bit ask for a SACK now.
  void observe(bool sackImmediately);
  // After the last chunk of the packet.
  AckDecision decide();
  // A SACK is wanted at once (timer expiry, window update, stale FORWARD TSN).
  void requestImmediate() { ackState_ = ackStateImmediate; }
  bool sackDue() const { return ackState_ == ackStateImmediate; }
  int ackState() const { return ackState_; }
  // The SACK to send now (the state goes back to idle); `arwnd` is the
  // receive window the streams leave.
  chunkSelectiveAck createSack(uint32_t arwnd);

 private:
  const uint32_t maxTSNOffset_;
  Tsn cumulative_{0};
  // Chunks after the cumulative TSN, waiting for the gap before them.
  payloadQueue held_;
  int ackState_ = ackStateIdle;
  bool delayedAckTriggered_ = false;
  bool immediateAckTriggered_ = false;
};

}  // namespace qv::sctp
