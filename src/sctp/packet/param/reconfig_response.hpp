// Re-configuration Response (RFC 6525 section 4.4): the answer to one
// re-configuration request.
#pragma once

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

enum reconfigResult : uint32_t {
  reconfigResultSuccessNOP = 0,
  reconfigResultSuccessPerformed = 1,
  reconfigResultDenied = 2,
  reconfigResultErrorWrongSSN = 3,
  reconfigResultErrorRequestAlreadyInProgress = 4,
  reconfigResultErrorBadSequenceNumber = 5,
  reconfigResultInProgress = 6,
};

// "0: Success - Nothing to do", ... or "Unknown reconfigResult: %d".
std::string String(reconfigResult r);

class paramReconfigResponse : public param {
 public:
  paramReconfigResponse() : param(reconfigResp) {}
  uint32_t reconfigResponseSequenceNumber = 0;
  reconfigResult result = reconfigResultSuccessNOP;

  // The optional next-TSN fields after the first 8 bytes are ignored.
  Error unmarshal(const SharedBytes& bytes) override;
  Error marshalValue(Bytes& out) const override;
};

}  // namespace qv::sctp
