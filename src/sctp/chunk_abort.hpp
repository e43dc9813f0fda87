// ABORT (RFC 9260 section 3.3.7): ends the association at once, with error causes. The T bit is never set.
#pragma once

#include <vector>

#include "sctp/chunk.hpp"
#include "sctp/error_cause.hpp"

namespace qv::sctp {

class chunkAbort final : public chunk {
 public:
  chunkAbort() : chunk(ctAbort) {}
  std::vector<errorCausePtr> errorCauses;

  std::pair<bool, Error> check() const override { return {false, {}}; }
  // Causes back to back, no padding between them.
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  // The type name, then "\n - %s" per cause.
  std::string String() const override;
};

}  // namespace qv::sctp
