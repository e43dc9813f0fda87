/*
 * Reads and writes a chunk whose whole value is one 32-bit cumulative TSN ack.
 */
#include "sctp/packet/chunk/shutdown.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkShutdown::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctShutdown)
    return Error::withDetail(ErrChunkTypeNotShutdown, strprintf("actually is %s", sctp::String(typ).c_str()));
  // The size must match exactly, so trailing bytes are refused as well as a short value, and
  // getU32 has its 4 bytes.
  if (raw.size() != cumulativeTSNAckLength) return ErrInvalidChunkSize;
  cumulativeTSNAck = getU32(raw.data());
  return {};
}

Error chunkShutdown::marshalTo(Bytes& out) const {
  if (Error e = marshalChunkHeader(out, ctShutdown, flags, cumulativeTSNAckLength)) return e;
  putU32(out, cumulativeTSNAck);
  return {};
}

}  // namespace qv::sctp
