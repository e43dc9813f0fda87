/*
 * Parses and writes a COOKIE ECHO, whose whole value is the cookie.
 */
#include "sctp/packet/chunk/cookie_echo.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkCookieEcho::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctCookieEcho)
    return Error::withDetail(ErrChunkTypeNotCookieEcho, strprintf("actually is %s", sctp::String(typ).c_str()));
  cookie = raw;
  return {};
}

// Takes the value from cookie, not from raw, so a locally built chunk needs only cookie set; an
// empty one gives a bare header.
Error chunkCookieEcho::marshalTo(Bytes& out) const {
  if (Error e = marshalChunkHeader(out, ctCookieEcho, flags, cookie.size())) return e;
  appendBytes(out, cookie.span());
  return {};
}

}  // namespace qv::sctp
