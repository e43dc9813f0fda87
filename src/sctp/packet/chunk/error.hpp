// ERROR (RFC 9260 section 3.3.10): reports error causes without ending the association.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/chunk/error_causes.hpp"

namespace qv::sctp {

class chunkError final : public chunk, public chunkErrorCauses {
 public:
  chunkError() : chunk(ctError) {}

  std::pair<bool, Error> check() const override { return {false, {}}; }
  // Causes back to back, no padding between them.
  Error marshalTo(Bytes& out) const override { return marshalCauses(out, ctError); }
  Error unmarshal(const SharedBytes& bytes) override;
  // The type name, then "\n - %s" per cause.
  std::string String() const override { return causesString(typ); }
};

}  // namespace qv::sctp
