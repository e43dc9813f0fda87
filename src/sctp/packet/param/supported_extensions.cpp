/*
 * Maps each byte of the value to one chunk type and back, keeping order and duplicates and
 * accepting unknown types.
 */
#include "sctp/packet/param/supported_extensions.hpp"

namespace qv::sctp {

Error paramSupportedExtensions::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  // Drops the entries of any earlier parse.
  ChunkTypes.clear();
  ChunkTypes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) ChunkTypes.push_back(static_cast<chunkType>(raw[i]));
  return {};
}

Error paramSupportedExtensions::marshalValue(Bytes& out) const {
  for (chunkType t : ChunkTypes) out.push_back(t);
  return {};
}

}  // namespace qv::sctp
