// Process-wide settings and values of the agent, shared by its parts.
//
// The flag variables, debugProvisioning and coreSiteURL are settled by the
// entry point before any other task starts and are only read afterwards.
// The tables that the service pushes are replaced as a whole and read as
// snapshots. (errInvalidData, the signature failure, lives with the service
// client in service/signature.hpp.)
#pragma once

#include <map>
#include <string>
#include <vector>

#include "control/bgp_sessions.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/posix_regex.hpp"
#include "core/rate_limiter.hpp"
#include "core/snapshot.hpp"

namespace qv {

class FlagSet;

// Flags (see registerAgentFlags below for names and help texts).
extern bool backgroundFlag;             // -background
extern bool flagFasterStart;            // -debug.fasterstart
extern bool debugConnectionFlag;        // -debug.connections
extern bool allowWeirdConnectionFlags;  // -connection.allowWeird
extern bool neverAllowTCPProxy;         // -disallow.tcp.proxy
extern bool logTCPProxyVerbose;         // -verbose.tcp.proxy
extern std::string relayWorkerFlagUnpassiveID;      // -bgp-unpassive-unpassiveid
extern std::string relayWorkerFlagUnpassiveTarget;  // -bgp-unpassive-target
extern std::string metricsListenFlag;  // -metrics.listen (the operator's health view; off when empty)
extern bool statusFlag;                // -status

// Registers every flag of the agent on fs, bound to the variables above; the
// worker token is not process-wide: it goes to *workerToken.
void registerAgentFlags(FlagSet& fs, std::string* workerToken);

// DEBUG_QUORVANE: extra log lines while provisioning.
extern bool debugProvisioning;
// Base URL of the service's web site, ending in "/": the build's production
// site, or its staging site when STAGING_QUORVANE is set.
extern std::string coreSiteURL;

// "auth rejected by quorvane endpoint"
extern const ErrorKind errAuthRejected;

// Lower-case, colon-separated MAC addresses (POSIX ERE).
extern const PosixRegex macVerifyRegexp;
inline constexpr const char* kMacVerifyPattern =
    "^[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}$";

// Limits how fast the BGP listener sets up relayed sessions: 0.5 per second,
// burst 1. Shared by every accept loop, kept across listener restarts.
extern RateLimiter IXPRelaySetupLimiter;

// Raised (without waiting) after each accepted session-table push; the BGP
// listener restarts on it.
extern Channel<bool> reloadBGPListener;

// The session table the service pushed last (empty at start).
extern Snapshot<std::vector<BgpSessionConfig>> knownRelaySessions;
// The IX peer addresses the service pushed last (only the keys count).
extern Snapshot<std::map<std::string, bool>> knownIXPPeers;

}  // namespace qv
