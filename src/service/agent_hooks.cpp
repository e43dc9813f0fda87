/*
 * Points the entry point's hooks at the service client. The lambdas capture nothing and fill their
 * environments when called, so coreSiteURL and debugProvisioning take the values they have when a
 * hook runs, not when it is wired.
 */
#include "service/agent_hooks.hpp"

#include "core/exit.hpp"
#include "control/globals.hpp"
#include "control/local_config.hpp"
#include "service/http_client.hpp"
#include "service/provisioning.hpp"
#include "service/session.hpp"
#include "service/settings.hpp"

namespace qv {

void wireServiceHooks(AgentHooks& hooks) {
  applyLabOverrides();
  hooks.buildHTTPClient = [] { GetCustomHTTPClient(); };
  hooks.provisionFreshInstance = [](LocalConfig& cfg) {
    ProvisioningEnv env;
    env.siteURL = coreSiteURL;
    env.debugProvisioning = debugProvisioning;
    return provisionFreshInstance(cfg, env);
  };
  hooks.awaitProvioningConfigOverUnix = [] {
    awaitProvioningConfigOverUnix(Context::background(), serviceSettings().handoffSocketPath,
                                  [](const LocalConfig& cfg) { return writeLocalConfig(cfg); });
  };
  // Failures of startSession come back as the Result's error; on success its configuration ends up
  // in an immutable shared object.
  hooks.startSession = [](const std::string& authToken, const std::string& uuid) -> Result<StartedSession> {
    SessionEnv env;
    env.siteURL = coreSiteURL;
    env.resetIdentity = [] { writeLocalConfig(LocalConfig{}); };
    env.exit = [](int status) { exitProcess(status); };
    SessionStart s = startSession(authToken, uuid, WallTime{}, env);
    if (s.err) return fail(s.err);
    StartedSession out;
    // Copied before the next line moves s.config away.
    out.Features = s.config.Features;
    out.config = std::make_shared<const sessionConfig>(std::move(s.config));
    return out;
  };
}

}  // namespace qv
