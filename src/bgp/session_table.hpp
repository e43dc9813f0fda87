// The session table that the service pushes ("/update-bgp-relay-sessions")
// and the match of a router connection against it.
//
// The records (BgpSessionConfig and friends) and the process-wide table
// `knownRelaySessions` with its reload signal `reloadBGPListener` are
// declared in control/bgp_sessions.hpp and control/globals.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/bgp_sessions.hpp"
#include "core/conn.hpp"
#include "net/http.hpp"

namespace qv::bgp {

// Decodes a push body by the table's JSON rules (keys in any letter case,
// unknown keys ignored, the first JSON value only, "null" an empty table, a
// wrongly typed value fails the whole push).
Result<std::vector<BgpSessionConfig>> decodeBGPSessionPush(std::string_view body);

// The handler of "/update-bgp-relay-sessions": gzip when "is-gzip" is
// non-empty, 500 with the error text on a bad push, otherwise the table is
// replaced and the listener told to reload (never waiting).
net::Response updateKnownBGPSessions(net::Request& req);

// The host part of a connection address "host:port" / "[v6]:port": the
// canonical text of the IP (dotted quad; RFC 5952 lower case for IPv6, with
// "%<interface>" for a link-local peer).
std::string peerHostText(const Addr& a);

// Whether some entry's TheirIP equals `host` byte for byte.
bool sessionMatches(const std::vector<BgpSessionConfig>& table, std::string_view host);

}  // namespace qv::bgp
