// HEARTBEAT (RFC 9260 section 3.3.5): one Heartbeat Info parameter. The
// stack only receives it; the association answers with HEARTBEAT ACK.
#pragma once

#include <vector>

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class chunkHeartbeat final : public chunk {
 public:
  chunkHeartbeat() : chunk(ctHeartbeat) {}
  std::vector<paramPtr> params;

  std::pair<bool, Error> check() const override { return {false, {}}; }
  // Header with raw as held.
  Error marshalTo(Bytes& out) const override;
  // Reads the first parameter, which must be a Heartbeat Info; value bytes
  // after it are ignored.
  Error unmarshal(const SharedBytes& bytes) override;
  std::string String() const override { return sctp::String(typ); }
};

}  // namespace qv::sctp
