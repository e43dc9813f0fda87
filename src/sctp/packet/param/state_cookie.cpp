/*
 * Carries the cookie as uninterpreted bytes in both directions, and creates new cookies by filling
 * a fixed-size buffer from getrandom.
 */
#include "sctp/packet/param/state_cookie.hpp"

#include <sys/random.h>

#include <cerrno>

#include "sctp/common/util.hpp"

namespace qv::sctp {

Error paramStateCookie::unmarshal(const SharedBytes& bytes) {
  if (Error e = paramHeader::unmarshal(bytes)) return e;
  cookie = raw;
  return {};
}

Error paramStateCookie::marshalValue(Bytes& out) const {
  appendBytes(out, cookie.span());
  return {};
}

std::string paramStateCookie::String() const { return param::String() + ": " + cookie.str(); }

Result<std::shared_ptr<paramStateCookie>> newRandomStateCookie() {
  Bytes b(stateCookieSize);
  size_t got = 0;
  // A call may deliver fewer bytes than asked, so the loop resumes at the offset reached: after 20
  // of 32 it asks for 12.
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call; got is unchanged, so the same request is repeated.
      if (errno == EINTR) continue;
      return fail(sysError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  auto p = std::make_shared<paramStateCookie>();
  p->cookie = SharedBytes(std::move(b));
  return p;
}

}  // namespace qv::sctp
