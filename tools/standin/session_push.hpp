// The service's push of the BGP session table, as tests send it to an agent
// behind the stand-in: "POST /update-bgp-relay-sessions" with the JSON array
// of the sessions, optionally gzip-compressed and marked "is-gzip: 1".
#pragma once

#include <vector>

#include "control/bgp_sessions.hpp"
#include "standin/tunnel_service.hpp"

namespace qv::standin {

inline constexpr const char* kPushSessionsPath = "/update-bgp-relay-sessions";

// The request body for a table (before any compression).
std::string encodeBGPSessions(const std::vector<BgpSessionConfig>& sessions);

// Sends the table to the agent's tunnel and returns its answer.
Result<net::Response> pushBGPSessions(TunnelService& service, const std::vector<BgpSessionConfig>& sessions,
                                      bool gzip = false, Duration timeout = std::chrono::seconds(30));

}  // namespace qv::standin
