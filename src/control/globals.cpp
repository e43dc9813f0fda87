#include "control/globals.hpp"

#include "core/build_settings.hpp"

namespace qv {

bool backgroundFlag = false;
bool flagFasterStart = false;
bool debugConnectionFlag = false;
bool allowWeirdConnectionFlags = false;
bool neverAllowTCPProxy = false;
bool logTCPProxyVerbose = false;
std::string relayWorkerFlagUnpassiveID;
std::string relayWorkerFlagUnpassiveTarget;

bool debugProvisioning = false;
std::string coreSiteURL(buildSettings().siteURL);

const ErrorKind errAuthRejected("auth rejected by quorvane endpoint");

const PosixRegex macVerifyRegexp = PosixRegex::mustCompile(kMacVerifyPattern);

RateLimiter IXPRelaySetupLimiter(0.5, 1);

Channel<bool> reloadBGPListener(1);

Snapshot<std::vector<BgpSessionConfig>> knownRelaySessions;
Snapshot<std::map<std::string, bool>> knownIXPPeers;

}  // namespace qv
