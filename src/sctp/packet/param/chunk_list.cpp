/*
 * Maps each value byte to one chunk type, keeping order and duplicates; no byte is rejected,
 * whether or not its type is known.
 */
#include "sctp/packet/param/chunk_list.hpp"

namespace qv::sctp {

Error paramChunkList::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  chunkTypes.clear();
  chunkTypes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) chunkTypes.push_back(static_cast<chunkType>(raw[i]));
  return {};
}

Error paramChunkList::marshalValue(Bytes& out) const {
  for (chunkType t : chunkTypes) out.push_back(t);
  return {};
}

}  // namespace qv::sctp
