/*
 * Converts the response between its record and its wire form, two consecutive 32-bit words with
 * the sequence number first and the result second, and renders result codes as text.
 */
#include "sctp/packet/param/reconfig_response.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

std::string String(reconfigResult r) {
  switch (r) {
    case reconfigResultSuccessNOP: return "0: Success - Nothing to do";
    case reconfigResultSuccessPerformed: return "1: Success - Performed";
    case reconfigResultDenied: return "2: Denied";
    case reconfigResultErrorWrongSSN: return "3: Error - Wrong SSN";
    case reconfigResultErrorRequestAlreadyInProgress: return "4: Error - Request already in progress";
    case reconfigResultErrorBadSequenceNumber: return "5: Error - Bad Sequence Number";
    case reconfigResultInProgress: return "6: In progress";
  }
  // Reached by values without an enumerator, which unmarshal lets through because it casts the
  // wire word as it is; 9 gives "Unknown reconfigResult: 9".
  return strprintf("Unknown reconfigResult: %u", static_cast<unsigned>(r));
}

Error paramReconfigResponse::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  // Both words must be present before the reads at offsets 0 and 4, so 7 bytes are refused.
  if (raw.size() < 8) return ErrReconfigRespParamTooShort;
  reconfigResponseSequenceNumber = getU32(raw.data());
  result = static_cast<reconfigResult>(getU32(raw.data() + 4));
  return {};
}

Error paramReconfigResponse::marshalValue(Bytes& out) const {
  putU32(out, reconfigResponseSequenceNumber);
  putU32(out, result);
  return {};
}

}  // namespace qv::sctp
