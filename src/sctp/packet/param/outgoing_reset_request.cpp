/*
 * Reads and writes three 32-bit numbers followed by 16-bit stream identifiers. The list has no
 * count of its own: its length follows from the size of the value.
 */
#include "sctp/packet/param/outgoing_reset_request.hpp"

#include "sctp/common/util.hpp"

namespace qv::sctp {

Error paramOutgoingResetRequest::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  // Covers the three fixed reads and keeps the subtraction for n from wrapping. Exactly 12 bytes
  // gives an empty list; 17 bytes gives (17 - 12) / 2 = 2 identifiers.
  if (raw.size() < paramOutgoingResetRequestStreamIdentifiersOffset) return ErrSSNResetRequestParamTooShort;
  const uint8_t* p = raw.data();
  reconfigRequestSequenceNumber = getU32(p);
  reconfigResponseSequenceNumber = getU32(p + 4);
  senderLastTSN = getU32(p + 8);
  // An odd last byte is ignored.
  const size_t n = (raw.size() - paramOutgoingResetRequestStreamIdentifiersOffset) / 2;
  streamIdentifiers.clear();
  streamIdentifiers.reserve(n);
  for (size_t i = 0; i < n; i++)
    streamIdentifiers.push_back(getU16(p + paramOutgoingResetRequestStreamIdentifiersOffset + 2 * i));
  return {};
}

Error paramOutgoingResetRequest::marshalValue(Bytes& out) const {
  putU32(out, reconfigRequestSequenceNumber);
  putU32(out, reconfigResponseSequenceNumber);
  putU32(out, senderLastTSN);
  for (uint16_t si : streamIdentifiers) putU16(out, si);
  return {};
}

}  // namespace qv::sctp
