// The BGP session table push ("/update-bgp-relay-sessions") through
// updateKnownBGPSessions, plain and gzipped: see push_fuzz.hpp for the
// modes and the properties. The reload signal is raised exactly when the
// table was replaced.
#include <cstdint>
#include <cstdlib>

#include "bgp/session_table.hpp"
#include "control/globals.hpp"
#include "push_fuzz.hpp"

namespace {

qv::net::Response push(qv::net::Request& req) {
  while (qv::reloadBGPListener.tryRecv()) {
  }
  auto before = qv::knownRelaySessions.load();
  qv::net::Response resp = qv::bgp::updateKnownBGPSessions(req);
  const bool replaced = qv::knownRelaySessions.load() != before;
  if (replaced != qv::reloadBGPListener.tryRecv().has_value()) std::abort();
  return resp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::fuzzPush(qv::knownRelaySessions, push, data, size);
}
