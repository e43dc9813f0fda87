// INIT ACK (RFC 9260 section 3.3.3): answers an INIT, carrying the State Cookie.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/chunk/init_common.hpp"

namespace qv::sctp {

class chunkInitAck final : public chunk, public chunkInitCommon {
 public:
  chunkInitAck() : chunk(ctInitAck) {}

  std::pair<bool, Error> check() const override;
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  std::string String() const override;
};

}  // namespace qv::sctp
