// ERROR (RFC 9260 section 3.3.10): reports error causes without ending the association.
#pragma once

#include <vector>

#include "sctp/chunk.hpp"
#include "sctp/error_cause.hpp"

namespace qv::sctp {

class chunkError final : public chunk {
 public:
  chunkError() : chunk(ctError) {}
  std::vector<errorCausePtr> errorCauses;

  std::pair<bool, Error> check() const override { return {false, {}}; }
  // Causes back to back, no padding between them.
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  // The type name, then "\n - %s" per cause.
  std::string String() const override;
};

}  // namespace qv::sctp
