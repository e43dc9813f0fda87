/*
 * Converts between a chunk value and its list of error causes, and prints that list for the chunks
 * that share this body.
 */
#include "sctp/packet/chunk/error_causes.hpp"

#include "sctp/packet/registry.hpp"
#include "sctp/common/util.hpp"

namespace qv::sctp {

Error chunkErrorCauses::unmarshalCauses(const SharedBytes& value, const qv::ErrorKind& buildFailed) {
  errorCauses.clear();
  size_t offset = 0;
  // A remainder of 1 to 3 bytes cannot hold a cause header and is ignored.
  while (offset + errorCauseHeaderLength <= value.size()) {
    auto c = buildErrorCause(value.slice(offset));
    // Causes built before the failing one stay in errorCauses.
    if (!c) return Error::wrap(buildFailed, c.error());
    offset += (*c)->length();  // at least 4: the header parse made sure
    errorCauses.push_back(std::move(*c));
  }
  return {};
}

Error chunkErrorCauses::marshalCauses(Bytes& out, chunkType t) const {
  const size_t start = out.size();
  // The Length is written as 0 here because the causes' total size is not known until finishChunk.
  if (Error e = marshalChunkHeader(out, t, 0, 0)) return e;
  for (const auto& c : errorCauses) {
    // A null cause is left out of the chunk, though the text forms print it as <nil>.
    if (!c) continue;
    auto b = c->marshal();
    if (!b) {
      out.resize(start);
      return b.error();
    }
    appendBytes(out, *b);
  }
  return finishChunk(out, start);
}

std::string chunkErrorCauses::causesString(chunkType t) const {
  std::string s = sctp::String(t);
  for (const auto& c : errorCauses) s += "\n - " + (c ? c->String() : std::string("<nil>"));
  return s;
}

std::string chunkErrorCauses::causesInParens() const {
  std::string s;
  for (const auto& c : errorCauses) s.append("(").append(c ? c->String() : std::string("<nil>")).append(")");
  return s;
}

}  // namespace qv::sctp
