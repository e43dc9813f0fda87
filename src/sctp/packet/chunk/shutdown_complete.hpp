// SHUTDOWN COMPLETE (RFC 9260 section 3.3.13): no fields beyond the header; the T bit is not interpreted.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"

namespace qv::sctp {

class chunkShutdownComplete final : public chunk {
 public:
  chunkShutdownComplete() : chunk(ctShutdownComplete) {}

  std::pair<bool, Error> check() const override { return {false, {}}; }
  // Header with flags and raw as held.
  Error marshalTo(Bytes& out) const override;
  // Any value and any flags are accepted (kept in raw, not interpreted).
  Error unmarshal(const SharedBytes& bytes) override;
  int valueLength() const override { return static_cast<int>(raw.size()); }
  std::string String() const override { return sctp::String(typ); }
};

}  // namespace qv::sctp
