// Protocol Violation (RFC 9260 section 3.3.10.13): what the peer did wrong.
#pragma once

#include "sctp/packet/cause/error_cause.hpp"

namespace qv::sctp {

class errorCauseProtocolViolation : public errorCause {
 public:
  errorCauseProtocolViolation() : errorCause(protocolViolation) {}
  SharedBytes additionalInformation;

  Error unmarshal(const SharedBytes& bytes) override;
  SharedBytes information() const override;
  std::string String() const override;
};

}  // namespace qv::sctp
