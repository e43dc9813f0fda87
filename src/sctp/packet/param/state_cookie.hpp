// State Cookie (RFC 9260 section 3.3.3.1): opaque bytes the peer echoes back
// in COOKIE ECHO. Ours carry no state and no signature: the association keeps
// the cookie it issued and compares the echo with it.
#pragma once

#include "sctp/packet/param/param.hpp"

namespace qv::sctp {

class paramStateCookie : public param {
 public:
  paramStateCookie() : param(stateCookie) {}
  SharedBytes cookie;

  Error unmarshal(const SharedBytes& bytes) override;
  Error marshalValue(Bytes& out) const override;
  // "%s: %s": the header text and the cookie as raw text.
  std::string String() const override;
};

inline constexpr size_t stateCookieSize = 32;

// A cookie of 32 bytes from the operating system's cryptographic random
// source; fails with the source's error.
Result<std::shared_ptr<paramStateCookie>> newRandomStateCookie();

}  // namespace qv::sctp
