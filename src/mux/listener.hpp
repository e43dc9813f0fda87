// A listener over a multiplexer session: the streams that the peer opens are
// its accepted connections (the control server serves HTTP on it).
#pragma once

#include <memory>

#include "mux/session.hpp"

namespace qv::mux {

class SmuxListenerToFakeListener {
 public:
  explicit SmuxListenerToFakeListener(std::shared_ptr<Session> session) : RawSmuxSession(std::move(session)) {}

  // Waits for the next stream the peer opens; once the session has ended,
  // its error.
  Result<ConnPtr> accept();
  // Closes the whole session, which ends every stream in it.
  Error close();
  // Nobody asks for it; the session's local address.
  Addr addr() const { return RawSmuxSession->localAddr(); }

  std::shared_ptr<Session> RawSmuxSession;
};

}  // namespace qv::mux
