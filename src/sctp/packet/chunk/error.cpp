/*
 * Parses an ERROR much as an ABORT is parsed, but a wrong type is reported with withText and a
 * full message.
 */
#include "sctp/packet/chunk/error.hpp"

#include "core/strfmt.hpp"

namespace qv::sctp {

Error chunkError::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctError) return Error::withText(ErrChunkTypeNotCtError, strprintf("%s, actually is %s", ErrChunkTypeNotCtError.text, sctp::String(typ).c_str()));
  return unmarshalCauses(raw, ErrBuildErrorChunkFailed);
}

}  // namespace qv::sctp
