/*
 * Carries the value through undecoded; marshalValue writes heartbeatInformation, not raw, so a
 * locally built record needs only that field set.
 */
#include "sctp/packet/param/heartbeat_info.hpp"

#include "sctp/common/util.hpp"

namespace qv::sctp {

Error paramHeartbeatInfo::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  heartbeatInformation = raw;
  return {};
}

Error paramHeartbeatInfo::marshalValue(Bytes& out) const {
  appendBytes(out, heartbeatInformation.span());
  return {};
}

}  // namespace qv::sctp
