// Requested HMAC Algorithm (RFC 4895 section 3.3): the HMAC identifiers the
// sender supports, most preferred first.
#pragma once

#include <vector>

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

enum hmacAlgorithm : uint16_t {
  hmacResv1 = 0,
  hmacSHA128 = 1,
  hmacResv2 = 2,
  hmacSHA256 = 3,
};

// "HMAC Reserved (0x00)", "HMAC SHA-128", "HMAC Reserved (0x02)",
// "HMAC SHA-256", or "Unknown HMAC Algorithm type: %d".
std::string String(hmacAlgorithm a);

class paramRequestedHMACAlgorithm : public param {
 public:
  paramRequestedHMACAlgorithm() : param(reqHMACAlgo) {}
  std::vector<hmacAlgorithm> availableAlgorithms;

  // Each identifier must be SHA-1 (1) or SHA-256 (3); an odd-length value is
  // rejected.
  Error unmarshal(const SharedBytes& bytes) override;
  // Refuses the same identifiers parsing refuses.
  Error marshalValue(Bytes& out) const override;
};

}  // namespace qv::sctp
