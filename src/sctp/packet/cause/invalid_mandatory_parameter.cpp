/*
 * Parses only the common header; information() stays empty, so marshal() builds a bare header
 * whatever raw holds.
 */
#include "sctp/packet/cause/invalid_mandatory_parameter.hpp"

namespace qv::sctp {

Error errorCauseInvalidMandatoryParameter::unmarshal(const SharedBytes& bytes) {
  return errorCauseHeader::unmarshal(bytes);
}

SharedBytes errorCauseInvalidMandatoryParameter::information() const { return {}; }

}  // namespace qv::sctp
