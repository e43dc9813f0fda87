/*
 * Keeps the value left by the header parse as it is and appends the same bytes when marshalling.
 */
#include "sctp/packet/param/random.hpp"

#include "sctp/common/util.hpp"

namespace qv::sctp {

Error paramRandom::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  randomData = raw;
  return {};
}

Error paramRandom::marshalValue(Bytes& out) const {
  appendBytes(out, randomData.span());
  return {};
}

}  // namespace qv::sctp
