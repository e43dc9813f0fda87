// Random (RFC 4895 section 3.1): opaque random bytes of the sender.
#pragma once

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class paramRandom : public param {
 public:
  paramRandom() : param(random) {}
  SharedBytes randomData;

  Error unmarshal(const SharedBytes& bytes) override;
  Error marshalValue(Bytes& out) const override;
};

}  // namespace qv::sctp
