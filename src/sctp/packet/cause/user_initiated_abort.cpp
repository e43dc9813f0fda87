/*
 * Carries the abort reason as raw bytes: parsing copies the field from raw after the header check,
 * marshal() reads it through information(), and String() appends it.
 */
#include "sctp/packet/cause/user_initiated_abort.hpp"

namespace qv::sctp {

Error errorCauseUserInitiatedAbort::unmarshal(const SharedBytes& bytes) {
  if (Error e = errorCauseHeader::unmarshal(bytes)) return e;
  upperLayerAbortReason = raw;
  return {};
}

SharedBytes errorCauseUserInitiatedAbort::information() const { return upperLayerAbortReason; }

std::string errorCauseUserInitiatedAbort::String() const {
  return sctp::String(code) + ": " + upperLayerAbortReason.str();
}

}  // namespace qv::sctp
