// Active ("unpassive") sessions: peers the agent dials itself. The agent
// checks each listed peer now and then and starts an active worker for it;
// the worker dials the router, sends the agent's own OPEN and relays.
#pragma once

#include <string>

#include "bgp/relay_env.hpp"
#include "control/bgp_sessions.hpp"
#include "mux/tunnel_session.hpp"

namespace qv::bgp {

inline constexpr const char* kBGPRelayHotStartURL = "http://blah/bgp-session-relay?hot-start";

// "unpassive-" + hex SHA-1 of "%d-%s-%d-%s" (OurAS, OurIP, TheirAS, TheirIP).
std::string dedupeKey(const UnpassiveSessionInfo& s);

// The record in Go's source-like form (type name, field names, numbers in
// hexadecimal), as the log lines about a peer show it:
// main.UnpassiveSessionInfo{OurAS:0xfde8, TheirAS:0x0, OurIP:"192.0.2.2", TheirIP:"192.0.2.1"}
std::string unpassiveGoString(const UnpassiveSessionInfo& s);

// Agent side.
void startUnpassiveBGPSessions(const std::string& nonPassiveSessions, const TunnelSession& tunnel,
                               const RelayEnv& env = relayEnv());
[[noreturn]] void unpassiveBGPSessionLoop(const UnpassiveSessionInfo& s, const TunnelSession& tunnel,
                                          const RelayEnv& env = relayEnv());
void unpassiveBGPSessionStart(const UnpassiveSessionInfo& s, const TunnelSession& tunnel,
                              const RelayEnv& env = relayEnv());
void tryForkForUnpassiveBGPConnection(const TunnelSession& tunnel, uint32_t ourAS, uint32_t theirAS,
                                      const std::string& ourIP, const std::string& theirIP,
                                      const std::string& key, const RelayEnv& env = relayEnv());

// Worker side: entered from handleBeingAAgentRelayWorker when both
// -bgp-unpassive-* flags are set; ends the process.
[[noreturn]] void handleBeingAAgentRelayWorkerUnpassive(const TunnelSession& tunnel,
                                                        const RelayEnv& env = relayEnv());
void unpassiveBGPSessionConnect(const UnpassiveSessionInfo& s, const TunnelSession& tunnel,
                                const RelayEnv& env = relayEnv());

}  // namespace qv::bgp
