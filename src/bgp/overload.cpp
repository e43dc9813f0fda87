#include "bgp/overload.hpp"

#include "core/log.hpp"

namespace qv::bgp {

bool tooOverloadedToAcceptNewSessions(const RelayEnv& env) {
  auto load = env.loadSource ? env.loadSource() : readSystemLoad();
  if (!load) {
    // Refusing routers because we cannot measure would be worse than taking
    // one session too many.
    logf("cannot check for load avg (%s), failing open to accept session", load.error().message().c_str());
    return false;
  }
  return load->load1 > 2.0 * load->cpus;
}

}  // namespace qv::bgp
