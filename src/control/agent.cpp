#include "control/agent.hpp"

#include <malloc.h>

#include <thread>

#include "control/globals.hpp"
#include "core/exit.hpp"
#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "core/tty.hpp"

namespace qv {

namespace {

// Background wait run: the hand-off listener on its own task, then a look at
// the identity once a second until it has a token. A broken file is reset by
// the load and the wait goes on.
int awaitIdentity(const AgentHooks& hooks, const LocalConfigStore& store, Clock& clock) {
  if (hooks.awaitProvioningConfigOverUnix) std::thread(hooks.awaitProvioningConfigOverUnix).detach();
  logf("Awaiting setup, Please run 'quorvane-client-agent' to start provisoning!");
  while (true) {
    clock.sleepFor(std::chrono::seconds(1));
    auto cfg = store.load();
    if (cfg && !cfg->AuthToken.empty()) {
      logf("We seem to have a token now, rebooting to begin connecting.");
      return 0;
    }
  }
}

std::string featureValue(const StartedSession& s, const std::string& key) {
  auto it = s.Features.find(key);
  return it == s.Features.end() ? std::string() : it->second;
}

// Agent run after the tunnel is up: the services the features ask for, the
// watchdog, and the control server on this task.
int runAgent(const AgentHooks& hooks, const TunnelSession& tunnel, const std::shared_ptr<const StartedSession>& session) {
  // A feature is on when its key is present, whatever its value.
  if (session->Features.contains("BGPRelay")) {
    std::thread([listen = hooks.listenOnBGP, tunnel, session] {
      while (true) listen(tunnel, featureValue(*session, "BGPNonPassiveSessions"));
    }).detach();
    std::thread([start = hooks.startUnpassiveBGPSessions, tunnel, session] {
      start(featureValue(*session, "BGPNonPassiveSessions"), tunnel);
    }).detach();
  }
  if (session->Features.contains("IXPRelay")) {
    std::thread([jobs = hooks.doIXPJobs, tunnel] { jobs(tunnel); }).detach();
  }
  std::thread([watchdog = hooks.doWatchdog, tunnel] { watchdog(tunnel); }).detach();
  if (hooks.keepHeapTidy) std::thread(hooks.keepHeapTidy).detach();

  // Start-up (key and certificate, handshakes, the session answer) leaves
  // freed memory scattered through the heap: hand its pages back before
  // settling in for months.
  malloc_trim(0);
  hooks.handleAgentAuthed(tunnel, *session);
  logf("graceful exiting after conclusion of quorvane connection");
  return 0;
}

}  // namespace

int agentMain(const std::vector<std::string>& args, const AgentHooks& given, const AgentEnvironment& environment) {
  const AgentHooks hooks = withNotBuiltDefaults(given);
  const AgentEnvironment& env = environment;

  FlagSet fs(args.empty() ? std::string("quorvane-client-agent") : args[0]);
  std::string workerToken;
  registerAgentFlags(fs, &workerToken);
  int flagStatus = 0;
  FlagOutput out = env.flagOutput;
  out.exit = [&flagStatus, userExit = env.flagOutput.exit](int status) {
    flagStatus = status;
    if (userExit) {
      userExit(status);
    } else {
      exitProcess(status);
    }
  };
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (!fs.parseOrExit(rest, out)) return flagStatus;

  logf("quorvane agent - Version: %s, Built on %s", Version, BuildTime);
  if (backgroundFlag) setLogPrefix(false);

  if (hooks.buildHTTPClient) hooks.buildHTTPClient();

  LocalConfigStore store(env.env, env.clock);
  auto loaded = store.load();
  LocalConfig cfg = loaded ? *loaded : LocalConfig{};
  Error loadErr = loaded ? Error() : loaded.error();

  if (!workerToken.empty()) {
    cfg.AuthToken = workerToken;
    cfg.UUID = "relay";
    loadErr = Error();
  }

  debugProvisioning = !env.env("DEBUG_QUORVANE").empty();
  coreSiteURL = std::string(env.env("STAGING_QUORVANE").empty() ? buildSettings().siteURL
                                                                 : buildSettings().stagingSiteURL);

  if (loadErr) {
    logf("Could not load/start config: %s", loadErr.message().c_str());
    return 1;
  }

  if (cfg.AuthToken.empty()) {
    if (backgroundFlag) return awaitIdentity(hooks, store, *env.clock);
    // Interactive provisioning run.
    if (auto e = hooks.provisionFreshInstance(cfg)) fatalf("Cannot provision: %s", e.message().c_str());
    if (!cfg.AuthToken.empty()) (void)store.write(cfg);
    return 0;
  }

  // Also stops worker runs started from a terminal without -background.
  const bool tty = env.stdoutIsTTY ? env.stdoutIsTTY() : isTTY(STDOUT_FILENO);
  if (tty && !backgroundFlag) {
    logf("Agent is configured. If you wish to run the agent in your terminal then add -background to the args.");
    return 0;
  }

  auto started = hooks.startSession(cfg.AuthToken, cfg.UUID);
  if (!started) fatalf("Unable to initialise agent: %s", started.error().message().c_str());
  auto session = std::make_shared<const StartedSession>(std::move(*started));

  auto tunnel = hooks.connectSession(cfg, *session);
  if (!tunnel) fatalf("Unable to establish connection agent: %s", tunnel.error().message().c_str());

  if (!workerToken.empty()) {
    hooks.handleBeingAAgentRelayWorker(*tunnel, workerToken);
    return 0;
  }
  return runAgent(hooks, *tunnel, session);
}

}  // namespace qv
