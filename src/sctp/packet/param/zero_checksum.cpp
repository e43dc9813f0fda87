/*
 * Reads and writes the value as a single 32-bit method identifier, which is stored without
 * checking that it is a known one.
 */
#include "sctp/packet/param/zero_checksum.hpp"

#include "sctp/common/util.hpp"

namespace qv::sctp {

Error paramZeroChecksumAcceptable::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  // getU32 needs four bytes; longer values pass and the excess is ignored.
  if (raw.size() < 4) return ErrZeroChecksumParamTooShort;
  edmid = getU32(raw.data());
  return {};
}

Error paramZeroChecksumAcceptable::marshalValue(Bytes& out) const {
  putU32(out, edmid);
  return {};
}

}  // namespace qv::sctp
