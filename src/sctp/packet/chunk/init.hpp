// INIT (RFC 9260 section 3.3.2): starts an association.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/chunk/init_common.hpp"

namespace qv::sctp {

// Parsing checks only the type, size, flags and parameter layout, so call check afterwards to
// reject bad field values.
class chunkInit final : public chunk, public chunkInitCommon {
 public:
  chunkInit() : chunk(ctInit) {}

  // The flag is true with every error returned.
  std::pair<bool, Error> check() const override;
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  std::string String() const override;
};

}  // namespace qv::sctp
