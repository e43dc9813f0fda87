// RE-CONFIG (RFC 6525 section 3.1): one or two re-configuration parameters.
#pragma once

#include "sctp/packet/chunk/chunk.hpp"
#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class chunkReconfig final : public chunk {
 public:
  chunkReconfig() : chunk(ctReconfig) {}
  paramPtr paramA;  // always present
  paramPtr paramB;  // may be empty

  std::pair<bool, Error> check() const override { return {true, {}}; }
  // paramA, then (when present) padding and paramB.
  Error marshalTo(Bytes& out) const override;
  Error unmarshal(const SharedBytes& bytes) override;
  // "Param A:\n %s", then "Param B:\n %s" when present.
  std::string String() const override;
};

}  // namespace qv::sctp
