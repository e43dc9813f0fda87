// SHUTDOWN (RFC 9260 section 3.3.8): the sender's cumulative TSN ack.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"

namespace qv::sctp {

// Size of the value in bytes: unmarshal accepts no other size, and marshalTo and valueLength both
// use it.
inline constexpr size_t cumulativeTSNAckLength = 4;

class chunkShutdown final : public chunk {
 public:
  chunkShutdown() : chunk(ctShutdown) {}
  uint32_t cumulativeTSNAck = 0;

  std::pair<bool, Error> check() const override { return {false, {}}; }
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  // Constant, because the value is just the one 32-bit field, whether or not the chunk was parsed.
  int valueLength() const override { return static_cast<int>(cumulativeTSNAckLength); }
  std::string String() const override { return sctp::String(typ); }
};

}  // namespace qv::sctp
