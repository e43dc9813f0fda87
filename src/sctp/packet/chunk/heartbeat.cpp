/*
 * Parses a HEARTBEAT down to its first parameter and writes one back from raw.
 */
#include "sctp/packet/chunk/heartbeat.hpp"

#include "core/strfmt.hpp"
#include "sctp/packet/registry.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkHeartbeat::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctHeartbeat)
    return Error::withDetail(ErrChunkTypeNotHeartbeat, strprintf("actually is %s", sctp::String(typ).c_str()));
  // raw is empty here, so the detail shows just the header size, 4.
  if (raw.empty())
    return Error::withDetail(ErrHeartbeatNotLongEnoughInfo, strprintf("%zu", raw.size() + chunkHeaderSize));
  auto pt = parseParamType(raw.span());
  if (!pt) return Error::wrap(ErrParseParamTypeFailed, pt.error());
  if (*pt != heartbeatInfo) return Error::withDetail(ErrHeartbeatParam, "instead have " + sctp::String(*pt));
  auto p = buildParam(*pt, raw);
  if (!p) return Error::wrap(ErrHeartbeatChunkUnmarshal, p.error());
  // The old list is replaced only once the new parameter has been built.
  params.clear();
  params.push_back(std::move(*p));
  return {};
}

// Changes to params do not reach the output; a parsed chunk keeps its value bytes, including those
// after the first parameter.
Error chunkHeartbeat::marshalTo(Bytes& out) const {
  if (Error e = marshalChunkHeader(out, ctHeartbeat, flags, raw.size())) return e;
  appendBytes(out, raw.span());
  return {};
}

}  // namespace qv::sctp
