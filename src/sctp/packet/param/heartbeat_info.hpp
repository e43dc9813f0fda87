// Heartbeat Info (RFC 9260 section 3.3.5): opaque bytes that the peer echoes back.
#pragma once

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class paramHeartbeatInfo : public param {
 public:
  paramHeartbeatInfo() : param(heartbeatInfo) {}
  SharedBytes heartbeatInformation;

  Error unmarshal(const SharedBytes& bytes) override;
  Error marshalValue(Bytes& out) const override;
};

}  // namespace qv::sctp
