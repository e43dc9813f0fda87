// COOKIE ACK (RFC 9260 section 3.3.12): no fields beyond the header.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"

namespace qv::sctp {

class chunkCookieAck final : public chunk {
 public:
  chunkCookieAck() : chunk(ctCookieAck) {}

  std::pair<bool, Error> check() const override { return {false, {}}; }
  // Header with flags and raw as held.
  Error marshalTo(Bytes& out) const override;
  // Any value and any flags are accepted (kept in raw, not interpreted).
  Error unmarshal(const SharedBytes& bytes) override;
  int valueLength() const override { return static_cast<int>(raw.size()); }
  std::string String() const override { return sctp::String(typ); }
};

}  // namespace qv::sctp
