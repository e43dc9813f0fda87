/*
 * Tracks how far data has arrived without a gap and when to acknowledge it. TSNs held out of order
 * are absorbed as the cumulative TSN reaches them, observe() records which kind of acknowledgement
 * is due, decide() turns that into an action, and createSack() reports the state and returns to
 * idle.
 */
#include "sctp/rx/data_tracker.hpp"

#include <algorithm>

namespace qv::sctp {

uint32_t getMaxTSNOffset(uint32_t maxReceiveBufferSize) {
  // 4 * size / 500 in 32-bit arithmetic, clamped to [2000, 40000].
  uint32_t v = static_cast<uint32_t>(4u * maxReceiveBufferSize) / 500u;
  return std::clamp<uint32_t>(v, 2000, 40000);
}

bool DataTracker::advance() {
  bool advanced = false;
  while (held_.pop(cumulative_.next().value())) {
    ++cumulative_;
    advanced = true;
  }
  return advanced;
}

bool DataTracker::forwardTo(Tsn newCumulative) {
  if (newCumulative <= cumulative_) return false;
  // Gaps with nothing held are skipped in one step, so a FORWARD TSN far
  // ahead costs no more than what is held.
  while (cumulative_ < newCumulative) {
    auto low = held_.lowestTSN();
    if (!low || Tsn(*low) > newCumulative) {
      cumulative_ = newCumulative;
      break;
    }
    // Jumps to just below the lowest held TSN: from 10 with 13 held and a target of 20, it goes to
    // 12, pops 13, then skips to 20.
    if (cumulative_.next() < Tsn(*low)) cumulative_ = Tsn(*low) - 1;
    held_.pop(cumulative_.next().value());
    ++cumulative_;
  }
  return true;
}

void DataTracker::observe(bool sackImmediately) {
  // Only the first call after idle may delay; once decide() has entered the delay state, the next
  // one asks for an immediate SACK.
  if (ackState_ != ackStateImmediate && !sackImmediately && !hasGaps()) {
    if (ackState_ == ackStateIdle)
      delayedAckTriggered_ = true;
    else
      immediateAckTriggered_ = true;
  } else {
    immediateAckTriggered_ = true;
  }
}

DataTracker::AckDecision DataTracker::decide() {
  // Tested first so that an immediate request wins when both flags are set.
  if (immediateAckTriggered_) {
    ackState_ = ackStateImmediate;
    return AckDecision::sendNow;
  }
  if (delayedAckTriggered_) {
    ackState_ = ackStateDelay;
    return AckDecision::startDelayTimer;
  }
  return AckDecision::none;
}

chunkSelectiveAck DataTracker::createSack(uint32_t arwnd) {
  // Going back to idle lets the next observe() choose a delayed acknowledgement again.
  ackState_ = ackStateIdle;
  chunkSelectiveAck sack;
  sack.cumulativeTSNAck = cumulative_.value();
  sack.advertisedReceiverWindowCredit = arwnd;
  sack.duplicateTSN = held_.popDuplicates();
  sack.gapAckBlocks = held_.getGapAckBlocks(cumulative_.value());
  return sack;
}

}  // namespace qv::sctp
