/*
 * Reads and writes a chunk that has no fields of its own. The type is checked once the header is
 * parsed, and a value of any size stays in raw, which marshalTo writes back.
 */
#include "sctp/packet/chunk/shutdown_ack.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkShutdownAck::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctShutdownAck) return Error::withDetail(ErrChunkTypeNotShutdownAck, strprintf("actually is %s", sctp::String(typ).c_str()));
  return {};
}

Error chunkShutdownAck::marshalTo(Bytes& out) const {
  if (Error e = marshalChunkHeader(out, ctShutdownAck, flags, raw.size())) return e;
  appendBytes(out, raw.span());
  return {};
}

}  // namespace qv::sctp
