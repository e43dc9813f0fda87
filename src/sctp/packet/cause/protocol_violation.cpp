/*
 * Keeps the information bytes in one field, which parsing fills, marshal() sends through
 * information() and String() prints after the cause name.
 */
#include "sctp/packet/cause/protocol_violation.hpp"

namespace qv::sctp {

Error errorCauseProtocolViolation::unmarshal(const SharedBytes& bytes) {
  // Returning here leaves additionalInformation as it was.
  if (Error e = errorCauseHeader::unmarshal(bytes)) return Error::wrap(ErrProtocolViolationUnmarshal, e);
  additionalInformation = raw;
  return {};
}

SharedBytes errorCauseProtocolViolation::information() const { return additionalInformation; }

std::string errorCauseProtocolViolation::String() const {
  return sctp::String(code) + ": " + additionalInformation.str();
}

}  // namespace qv::sctp
