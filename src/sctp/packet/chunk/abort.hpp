// ABORT (RFC 9260 section 3.3.7): ends the association at once, with error causes. The T bit is never set.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/chunk/error_causes.hpp"

namespace qv::sctp {

class chunkAbort final : public chunk, public chunkErrorCauses {
 public:
  chunkAbort() : chunk(ctAbort) {}

  std::pair<bool, Error> check() const override { return {false, {}}; }
  // Causes back to back, no padding between them.
  Error marshalTo(Bytes& out) const override { return marshalCauses(out, ctAbort); }
  Error unmarshal(const SharedBytes& bytes) override;
  // The type name, then "\n - %s" per cause.
  std::string String() const override { return causesString(typ); }
};

}  // namespace qv::sctp
