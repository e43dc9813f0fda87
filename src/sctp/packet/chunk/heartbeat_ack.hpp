// HEARTBEAT ACK (RFC 9260 section 3.3.6): echoes the Heartbeat Info of a
// HEARTBEAT. Built only: the stack never parses one.
#pragma once

#include <vector>

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class chunkHeartbeatAck final : public chunk {
 public:
  chunkHeartbeatAck() : chunk(ctHeartbeatAck) {}
  // Exactly one Heartbeat Info.
  std::vector<paramPtr> params;

  std::pair<bool, Error> check() const override { return {false, {}}; }
  Error marshalTo(Bytes& out) const override;
  // Always fails with ErrUnimplemented.
  Error unmarshal(const SharedBytes& bytes) override;
  std::string String() const override { return sctp::String(typ); }
};

}  // namespace qv::sctp
