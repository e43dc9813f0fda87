/*
 * Parses and writes a COOKIE ACK, whose value stays in raw untouched, so a parsed chunk marshals
 * back with the same flags and value.
 */
#include "sctp/packet/chunk/cookie_ack.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkCookieAck::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  // By now the header fields are already overwritten, even if this fails.
  if (typ != ctCookieAck) return Error::withDetail(ErrChunkTypeNotCookieAck, strprintf("actually is %s", sctp::String(typ).c_str()));
  return {};
}

Error chunkCookieAck::marshalTo(Bytes& out) const {
  if (Error e = marshalChunkHeader(out, ctCookieAck, flags, raw.size())) return e;
  appendBytes(out, raw.span());
  return {};
}

}  // namespace qv::sctp
