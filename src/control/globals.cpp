/*
 * Holds the process-wide state: flag variables, the site address and values shared between parts
 * of the agent. agentMain calls registerAgentFlags and then parses, so the flag variables are
 * meaningful only after that; the two settings taken from the environment are assigned later
 * still.
 */
#include "control/globals.hpp"

#include "core/build_settings.hpp"
#include "core/flags.hpp"

namespace qv {

// Decides two cases in agentMain: without a token it selects waiting over interactive
// provisioning, and with one it lets the agent run on a terminal.
bool backgroundFlag = false;
bool flagFasterStart = false;
bool debugConnectionFlag = false;
bool allowWeirdConnectionFlags = false;
bool neverAllowTCPProxy = false;
bool logTCPProxyVerbose = false;
std::string relayWorkerFlagUnpassiveID;
std::string relayWorkerFlagUnpassiveTarget;
std::string metricsListenFlag;
bool statusFlag = false;

void registerAgentFlags(FlagSet& fs, std::string* workerToken) {
  fs.boolVar(&backgroundFlag, "background", false,
             "are we running in the background, or has a user invoked us directly?");
  fs.boolVar(&flagFasterStart, "debug.fasterstart", false, "Do not perform all checks to try and start faster");
  fs.boolVar(&debugConnectionFlag, "debug.connections", false, "Verbose logging for data connections to quorvane");
  fs.boolVar(&allowWeirdConnectionFlags, "connection.allowWeird", false,
             "Attempt to use more exotic methods to contact quorvane");
  fs.boolVar(&neverAllowTCPProxy, "disallow.tcp.proxy", false,
             "set to true to disable proxying even if the quorvane site allows it");
  fs.boolVar(&logTCPProxyVerbose, "verbose.tcp.proxy", false,
             "set to true ensure that all proxy connections from quorvane are logged");
  // Goes to the caller's string, which must outlive parsing, not to a global. In agentMain a
  // non-empty value replaces the stored AuthToken and selects the worker run.
  fs.stringVar(workerToken, "bgp-worker-token", "", "Not to be set by humans");
  fs.stringVar(&relayWorkerFlagUnpassiveID, "bgp-unpassive-unpassiveid", "", "Do not use manually");
  fs.stringVar(&relayWorkerFlagUnpassiveTarget, "bgp-unpassive-target", "", "Do not use manually");
  fs.stringVar(&metricsListenFlag, "metrics.listen", "",
               "serve the operator's health view (/metrics, /health) on this loopback host:port or unix:/path");
  fs.boolVar(&statusFlag, "status", false,
             "print the health view of the agent serving -metrics.listen (default 127.0.0.1:9464) and exit");
}

// Set from DEBUG_QUORVANE, not a flag; any non-empty text counts, so "0" also turns it on.
bool debugProvisioning = false;
// This initial value lasts until agentMain overwrites it, choosing the staging address when
// STAGING_QUORVANE is non-empty.
std::string coreSiteURL(buildSettings().siteURL);

const ErrorKind errAuthRejected("auth rejected by quorvane endpoint");

const PosixRegex macVerifyRegexp = PosixRegex::mustCompile(kMacVerifyPattern);

RateLimiter IXPRelaySetupLimiter(0.5, 1);

Channel<bool> reloadBGPListener(1);

Snapshot<std::vector<BgpSessionConfig>> knownRelaySessions;
Snapshot<std::map<std::string, bool>> knownIXPPeers;

}  // namespace qv
