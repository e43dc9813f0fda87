/*
 * Builds the acknowledgement around a new parameter holding the received information. Only the
 * first parameter is examined, so an empty list or another type in that place gives null.
 */
#include "sctp/socket/heartbeat_handler.hpp"

#include "sctp/packet/param/heartbeat_info.hpp"

namespace qv::sctp {

std::shared_ptr<chunkHeartbeatAck> HeartbeatHandler::handleHeartbeat(const chunkHeartbeat& c) const {
  std::shared_ptr<paramHeartbeatInfo> info;
  if (!c.params.empty()) info = std::dynamic_pointer_cast<paramHeartbeatInfo>(c.params[0]);
  if (!info) return nullptr;
  auto reply = std::make_shared<paramHeartbeatInfo>();
  reply->heartbeatInformation = info->heartbeatInformation;
  auto ack = std::make_shared<chunkHeartbeatAck>();
  ack->params.push_back(reply);
  return ack;
}

}  // namespace qv::sctp
