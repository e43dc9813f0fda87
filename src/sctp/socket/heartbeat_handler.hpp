// Answers the peer's HEARTBEAT: the HEARTBEAT ACK echoes the sender's
// heartbeat information unchanged (RFC 9260 8.3). This side sends no
// heartbeats of its own (the tunnel's own keep-alives watch the path), so
// the handler keeps no state; it is its own part so that sending them
// later has one place to go.
#pragma once

#include <memory>

#include "sctp/packet/chunk/heartbeat.hpp"
#include "sctp/packet/chunk/heartbeat_ack.hpp"

namespace qv::sctp {

class HeartbeatHandler {
 public:
  // The answer, or null when the HEARTBEAT carries no heartbeat information.
  std::shared_ptr<chunkHeartbeatAck> handleHeartbeat(const chunkHeartbeat& c) const;
};

}  // namespace qv::sctp
