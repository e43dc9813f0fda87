// The BGP listener: port 179 over IPv4 and IPv6, MD5 keys of the session
// table, screening of accepted connections, and a fresh generation after
// each session-table push.
#pragma once

#include <functional>
#include <string>

#include "bgp/relay_env.hpp"
#include "mux/tunnel_session.hpp"
#include "core/rate_limiter.hpp"
#include "core/tcp.hpp"

namespace qv::bgp {

// What an accepted, screened connection is handed to (on a task of its
// own); tryForkForBGPConnection in the agent.
using ForkStep = std::function<void(std::shared_ptr<SocketConn> conn, const TunnelSession& tunnel)>;

inline constexpr Duration kBGPBindRetryPause = std::chrono::seconds(5);

// One listener generation; returns on a reload or when an accept loop
// ends. `nonPassiveSessions` is the "BGPNonPassiveSessions" feature text.
// `fork` defaults to tryForkForBGPConnection, `limiter` to the process-wide
// IXPRelaySetupLimiter (tests bring their own). False when a listening
// socket could not be opened: the generation ended at once, and a caller
// that starts the next one waits kBGPBindRetryPause first, so that a port
// held by someone else (or a missing right to bind it) is not retried, and
// logged, as fast as the machine can.
bool listenOnBGP(const TunnelSession& tunnel, const std::string& nonPassiveSessions,
                 const RelayEnv& env = relayEnv(), ForkStep fork = nullptr, RateLimiter* limiter = nullptr);

// One round of local connections to our own BGP port (IPv4, then IPv6) that
// wakes accept calls still waiting.
void selfBGPAttemptToUnstick(const RelayEnv& env = relayEnv());

}  // namespace qv::bgp
