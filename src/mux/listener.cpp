/*
 * Presents a multiplexer session as a listener by passing accept and close on to it.
 */
#include "mux/listener.hpp"

namespace qv::mux {

Result<ConnPtr> SmuxListenerToFakeListener::accept() {
  auto st = RawSmuxSession->acceptStream();
  if (!st) return fail(st.error());
  return ConnPtr(std::move(*st));
}

Error SmuxListenerToFakeListener::close() { return RawSmuxSession->close(); }

}  // namespace qv::mux
