// Invalid Mandatory Parameter (RFC 9260 section 3.3.10.7): no information.
#pragma once

#include "sctp/packet/cause/error_cause.hpp"

namespace qv::sctp {

class errorCauseInvalidMandatoryParameter : public errorCause {
 public:
  errorCauseInvalidMandatoryParameter() : errorCause(invalidMandatoryParameter) {}

  Error unmarshal(const SharedBytes& bytes) override;
  SharedBytes information() const override;
};

}  // namespace qv::sctp
