// Zero Checksum Acceptable (RFC 9653): the sender accepts packets without a
// checksum when the named error detection method protects them.
#pragma once

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

// The only error detection method the stack uses (DTLS, RFC 9653).
inline constexpr uint32_t dtlsErrorDetectionMethod = 1;

class paramZeroChecksumAcceptable : public param {
 public:
  paramZeroChecksumAcceptable() : param(zeroChecksumAcceptable) {}
  uint32_t edmid = 0;

  Error unmarshal(const SharedBytes& bytes) override;
  Error marshalValue(Bytes& out) const override;
};

}  // namespace qv::sctp
