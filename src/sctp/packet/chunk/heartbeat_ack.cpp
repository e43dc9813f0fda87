/*
 * Writes a HEARTBEAT ACK from its single parameter.
 */
#include "sctp/packet/chunk/heartbeat_ack.hpp"

#include "sctp/packet/param/heartbeat_info.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkHeartbeatAck::unmarshal(const SharedBytes&) { return ErrUnimplemented; }

Error chunkHeartbeatAck::marshalTo(Bytes& out) const {
  if (params.size() != 1) return ErrHeartbeatAckParams;
  // The cast also gives null for a null pointer, so the call below has an object.
  if (!std::dynamic_pointer_cast<paramHeartbeatInfo>(params[0])) return ErrHeartbeatAckNotHeartbeatInfo;
  // Marshalled before the header, which needs its size; a failure here leaves out untouched.
  auto b = params[0]->marshal();
  if (!b) return Error::wrap(ErrHeartbeatAckMarshalParam, b.error());
  if (Error e = marshalChunkHeader(out, ctHeartbeatAck, flags, b->size())) return e;
  appendBytes(out, *b);
  return {};
}

}  // namespace qv::sctp
