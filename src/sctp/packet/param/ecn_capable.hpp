// ECN Capable (RFC 9260 appendix A): no value.
#pragma once

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class paramECNCapable : public param {
 public:
  paramECNCapable() : param(ecnCapable) {}

  Error unmarshal(const SharedBytes& bytes) override { return paramHeader::unmarshal(bytes); }
  Error marshalValue(Bytes&) const override { return {}; }
};

}  // namespace qv::sctp
