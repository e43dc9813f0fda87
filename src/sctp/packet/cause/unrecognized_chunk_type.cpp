/*
 * Takes the chunk bytes from raw once the header has parsed, and gives them back to marshal()
 * without interpreting them.
 */
#include "sctp/packet/cause/unrecognized_chunk_type.hpp"

namespace qv::sctp {

Error errorCauseUnrecognizedChunkType::unmarshal(const SharedBytes& bytes) {
  if (Error e = errorCauseHeader::unmarshal(bytes)) return e;
  unrecognizedChunk = raw;
  return {};
}

SharedBytes errorCauseUnrecognizedChunkType::information() const { return unrecognizedChunk; }

}  // namespace qv::sctp
