// Chunk List (RFC 4895 section 3.2): the chunk types that must be authenticated, one a byte.
#pragma once

#include <vector>

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class paramChunkList : public param {
 public:
  paramChunkList() : param(chunkList) {}
  std::vector<chunkType> chunkTypes;

  Error unmarshal(const SharedBytes& bytes) override;
  Error marshalValue(Bytes& out) const override;
};

}  // namespace qv::sctp
