// COOKIE ECHO (RFC 9260 section 3.3.11): the State Cookie sent back to its
// issuer, opaque.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"

namespace qv::sctp {

class chunkCookieEcho final : public chunk {
 public:
  chunkCookieEcho() : chunk(ctCookieEcho) {}
  SharedBytes cookie;

  std::pair<bool, Error> check() const override { return {false, {}}; }
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  int valueLength() const override { return static_cast<int>(cookie.size()); }
  std::string String() const override { return sctp::String(typ); }
};

}  // namespace qv::sctp
