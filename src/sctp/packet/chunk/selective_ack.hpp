// SACK (RFC 9260 section 3.3.4): cumulative TSN ack, receiver window, gap
// ack blocks and duplicate TSNs.
#pragma once

#include <vector>

#include "sctp/packet/chunk/chunk.hpp"

namespace qv::sctp {

inline constexpr size_t selectiveAckHeaderSize = 12;

// Offsets from the cumulative TSN ack, both inclusive.
struct gapAckBlock {
  uint16_t start = 0;
  uint16_t end = 0;
  // "%d - %d"
  std::string String() const;
  friend bool operator==(const gapAckBlock&, const gapAckBlock&) = default;
};

class chunkSelectiveAck final : public chunk {
 public:
  chunkSelectiveAck() : chunk(ctSack) {}
  uint32_t cumulativeTSNAck = 0;
  uint32_t advertisedReceiverWindowCredit = 0;
  std::vector<gapAckBlock> gapAckBlocks;
  std::vector<uint32_t> duplicateTSN;

  std::pair<bool, Error> check() const override { return {false, {}}; }
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  int valueLength() const override {
    return static_cast<int>(selectiveAckHeaderSize + 4 * (gapAckBlocks.size() + duplicateTSN.size()));
  }
  std::string String() const override;
};

}  // namespace qv::sctp
