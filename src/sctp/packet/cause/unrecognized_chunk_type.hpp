// Unrecognized Chunk Type (RFC 9260 section 3.3.10.6): carries the offending chunk.
#pragma once

#include "sctp/packet/cause/error_cause.hpp"

namespace qv::sctp {

class errorCauseUnrecognizedChunkType : public errorCause {
 public:
  errorCauseUnrecognizedChunkType() : errorCause(unrecognizedChunkType) {}
  SharedBytes unrecognizedChunk;

  Error unmarshal(const SharedBytes& bytes) override;
  SharedBytes information() const override;
};

}  // namespace qv::sctp
