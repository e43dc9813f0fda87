/*
 * Converts an ERROR chunk between wire bytes and a list of cause records. Parsing steps through
 * the value by each cause's own length, and building appends the marshalled causes behind the
 * chunk header before finishChunk runs.
 */
#include "sctp/chunk_error.hpp"

#include "core/strfmt.hpp"
#include "sctp/util.hpp"

namespace qv::sctp {

Error chunkError::unmarshal(const SharedBytes& bytes) {
  if (Error e = chunkHeader::unmarshal(bytes)) return e;
  if (typ != ctError) return Error::withText(ErrChunkTypeNotCtError, strprintf("%s, actually is %s", ErrChunkTypeNotCtError.text, sctp::String(typ).c_str()));
  errorCauses.clear();
  size_t offset = 0;
  // One to three leftover bytes cannot hold a cause header, so they end the loop without an error.
  while (offset + errorCauseHeaderLength <= raw.size()) {
    auto c = buildErrorCause(raw.slice(offset));
    if (!c) return Error::wrap(ErrBuildErrorChunkFailed, c.error());
    offset += (*c)->length();  // at least 4: the header parse made sure
    errorCauses.push_back(std::move(*c));
  }
  return {};
}

Error chunkError::marshalTo(Bytes& out) const {
  const size_t start = out.size();
  if (Error e = marshalChunkHeader(out, ctError, 0, 0)) return e;
  for (const auto& c : errorCauses) {
    if (!c) continue;
    auto b = c->marshal();
    if (!b) {
      // Drops the header and any causes already appended, leaving out at its earlier length.
      out.resize(start);
      return b.error();
    }
    appendBytes(out, *b);
  }
  return finishChunk(out, start);
}

std::string chunkError::String() const {
  std::string s = sctp::String(typ);
  for (const auto& c : errorCauses) s += "\n - " + (c ? c->String() : std::string("<nil>"));
  return s;
}

}  // namespace qv::sctp
