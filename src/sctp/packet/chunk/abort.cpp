/*
 * Parses an ABORT in three steps: the common header parse fills raw, the type is checked, then raw
 * becomes errorCauses.
 */
#include "sctp/packet/chunk/abort.hpp"

#include "core/strfmt.hpp"

namespace qv::sctp {

Error chunkAbort::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctAbort) return Error::withDetail(ErrChunkTypeNotAbort, strprintf("actually is %s", sctp::String(typ).c_str()));
  return unmarshalCauses(raw, ErrBuildAbortChunkFailed);
}

}  // namespace qv::sctp
