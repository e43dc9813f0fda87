// User-Initiated Abort (RFC 9260 section 3.3.10.12): the upper layer's reason.
#pragma once

#include "sctp/packet/cause/error_cause.hpp"

namespace qv::sctp {

class errorCauseUserInitiatedAbort : public errorCause {
 public:
  errorCauseUserInitiatedAbort() : errorCause(userInitiatedAbort) {}
  SharedBytes upperLayerAbortReason;

  Error unmarshal(const SharedBytes& bytes) override;
  SharedBytes information() const override;
  std::string String() const override;
};

}  // namespace qv::sctp
