// Supported Extensions (RFC 5061 section 4.2.7): the chunk types the sender understands, one a byte.
#pragma once

#include <vector>

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class paramSupportedExtensions : public param {
 public:
  paramSupportedExtensions() : param(supportedExt) {}
  std::vector<chunkType> ChunkTypes;

  Error unmarshal(const SharedBytes& bytes) override;
  Error marshalValue(Bytes& out) const override;
};

}  // namespace qv::sctp
