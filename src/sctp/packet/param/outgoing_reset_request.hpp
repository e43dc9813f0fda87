// Outgoing SSN Reset Request (RFC 6525 section 4.1): asks the peer to reset
// the incoming side of the listed streams once it has seen senderLastTSN.
#pragma once

#include <vector>

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

inline constexpr size_t paramOutgoingResetRequestStreamIdentifiersOffset = 12;

class paramOutgoingResetRequest : public param {
 public:
  paramOutgoingResetRequest() : param(outSSNResetReq) {}
  uint32_t reconfigRequestSequenceNumber = 0;
  uint32_t reconfigResponseSequenceNumber = 0;
  uint32_t senderLastTSN = 0;
  // Empty means all streams.
  std::vector<uint16_t> streamIdentifiers;

  Error unmarshal(const SharedBytes& bytes) override;
  Error marshalValue(Bytes& out) const override;
};

}  // namespace qv::sctp
