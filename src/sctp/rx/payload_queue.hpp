// A set of DATA chunks keyed by TSN: the receive queue (chunks not yet in
// sequence) and the in-flight queue (sent, not yet cumulatively acked).
//
// TSNs in either queue lie in a narrow window (the receive window checked by
// canPush, or the consecutive TSNs this side assigned), so the chunks are
// kept in a ring indexed by TSN offset from the lowest TSN present: look-up,
// insertion and popping the lowest are constant time and the TSN order is
// the ring order, so no sorting is ever needed.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sctp/packet/chunk/payload_data.hpp"
#include "sctp/packet/chunk/selective_ack.hpp"

namespace qv::sctp {

using payloadDataPtr = std::shared_ptr<chunkPayloadData>;

class payloadQueue {
 public:
  // False when the TSN is present, not after cumulativeTSN, or at or beyond
  // cumulativeTSN + maxTSNOffset.
  bool canPush(const chunkPayloadData& c, uint32_t cumulativeTSN, uint32_t maxTSNOffset) const;
  // Records a duplicate and returns false when the TSN is present or not
  // after cumulativeTSN; otherwise inserts.
  bool push(const payloadDataPtr& c, uint32_t cumulativeTSN);
  void pushNoCheck(const payloadDataPtr& c);
  // Removes and returns the chunk when tsn is the lowest TSN present.
  payloadDataPtr pop(uint32_t tsn);
  chunkPayloadData* get(uint32_t tsn) const;
  payloadDataPtr getPtr(uint32_t tsn) const;
  std::vector<uint32_t> popDuplicates();
  std::vector<gapAckBlock> getGapAckBlocks(uint32_t cumulativeTSN) const;
  std::string getGapAckBlocksString(uint32_t cumulativeTSN) const;
  // Marks acknowledged, releases the user data; returns the bytes released.
  size_t markAsAcked(uint32_t tsn);
  std::optional<uint32_t> getLastTSNReceived() const;
  std::optional<uint32_t> lowestTSN() const;
  void markAllToRetrasmit();
  size_t getNumBytes() const { return nBytes_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  void trimFront();

  std::deque<payloadDataPtr> ring_;  // ring_[i] holds TSN base_ + i, or null
  uint32_t base_ = 0;
  size_t count_ = 0;
  size_t nBytes_ = 0;
  std::vector<uint32_t> dupTSN_;
};

}  // namespace qv::sctp
