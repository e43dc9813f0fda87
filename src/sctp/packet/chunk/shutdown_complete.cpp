/*
 * Reads and writes a chunk without fields of its own. unmarshal parses the header before it can
 * check the type; marshalTo sizes the header from raw and then appends those bytes.
 */
#include "sctp/packet/chunk/shutdown_complete.hpp"

#include "core/strfmt.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkShutdownComplete::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctShutdownComplete) return Error::withDetail(ErrChunkTypeNotShutdownComplete, strprintf("actually is %s", sctp::String(typ).c_str()));
  return {};
}

Error chunkShutdownComplete::marshalTo(Bytes& out) const {
  if (Error e = marshalChunkHeader(out, ctShutdownComplete, flags, raw.size())) return e;
  appendBytes(out, raw.span());
  return {};
}

}  // namespace qv::sctp
