// Forward-TSN-Supported (RFC 3758 section 3.1): the sender understands FORWARD TSN; no value.
#pragma once

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class paramForwardTSNSupported : public param {
 public:
  paramForwardTSNSupported() : param(forwardTSNSupp) {}

  Error unmarshal(const SharedBytes& bytes) override { return paramHeader::unmarshal(bytes); }
  Error marshalValue(Bytes&) const override { return {}; }
};

}  // namespace qv::sctp
