// The host-load test of the BGP listener and the active sessions.
#pragma once

#include "bgp/relay_env.hpp"

namespace qv::bgp {

// True when the 1-minute load average is strictly above twice the usable
// processors. An unreadable load logs and fails open (false).
bool tooOverloadedToAcceptNewSessions(const RelayEnv& env = relayEnv());

}  // namespace qv::bgp
