#include "agent/agent.hpp"

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent/metrics.hpp"
#include "bgp/listener.hpp"
#include "bgp/relay_env.hpp"
#include "bgp/session_table.hpp"
#include "bgp/unpassive.hpp"
#include "bgp/worker.hpp"
#include "control/control_server.hpp"
#include "control/globals.hpp"
#include "control/memory_stats.hpp"
#include "control/started_session.hpp"
#include "control/watchdog.hpp"
#include "core/build_settings.hpp"
#include "core/context.hpp"
#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/resident.hpp"
#include "core/tty.hpp"
#include "diag/dns_handler.hpp"
#include "diag/ixp.hpp"
#include "diag/mtr_handler.hpp"
#include "diag/proxy_tcp.hpp"
#include "service/http_client.hpp"
#include "service/provisioning.hpp"
#include "service/session.hpp"
#include "service/settings.hpp"
#include "tunnel/connect_session.hpp"

namespace qv {
namespace {

// How long after the tunnel is up the agent drops start-up's code pages.
constexpr auto kStartupCodeSettle = std::chrono::seconds(5);

// A positive whole number from the environment, 0 when absent or not one.
int positiveFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  int n = 0;
  std::string_view sv(v);
  auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), n);
  return ec == std::errc() && p == sv.data() + sv.size() && n > 0 ? n : 0;
}

// Where the BGP relay keeps its local sockets (below the lab path root in lab
// runs), and for lab runs only: the shortened active-session schedule, a
// faster set-up of relayed sessions (benchmarks set up a hundred at once; at
// the production pace of one every two seconds that alone takes minutes),
// and the processor count the overload test assumes (demos, tests and
// benchmarks run on shared machines whose load says nothing about the
// agent's, and would otherwise see their routers refused).
void configureRelayEnv() {
  bgp::RelayEnv& env = bgp::relayEnv();
  env.tmpDir = settingsPath("/tmp");
  if (buildSettings().flavour != "lab") return;
  if (int scale = positiveFromEnv("QUORVANE_LAB_UNPASSIVE_SCALE")) env.unpassiveScale = scale;
  if (int cpus = positiveFromEnv("QUORVANE_LAB_CPUS")) {
    env.loadSource = [cpus]() -> Result<bgp::SystemLoad> {
      auto load = bgp::readSystemLoad();
      if (load) load->cpus = cpus;
      return load;
    };
  }
  if (const char* v = std::getenv("QUORVANE_LAB_SETUP_RATE"); v && *v) {
    double rate = 0;
    std::string_view sv(v);
    auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), rate);
    if (ec == std::errc() && p == sv.data() + sv.size() && rate > 0) IXPRelaySetupLimiter.setRate(rate);
  }
}

// The IXP jobs' settings: production's, except that a lab run may speed the
// schedule and the ping rate up N times (QUORVANE_LAB_IXP_SPEEDUP), so that
// a test sees a sweep of the lab's /24 networks and its upload in seconds.
diag::IXPJobsEnv ixpJobsEnv() {
  diag::IXPJobsEnv env;
  if (buildSettings().flavour != "lab") return env;
  if (int n = positiveFromEnv("QUORVANE_LAB_IXP_SPEEDUP")) {
    env.firstWait /= n;
    env.pause /= n;
    env.randomStep /= n;
    env.sweep.pingRate *= n;
  }
  return env;
}

std::string featureValue(const sessionConfig& s, const std::string& key) {
  auto it = s.Features.find(key);
  return it == s.Features.end() ? std::string() : it->second;
}

// The services the session's features ask for, each on a task of its own. A
// feature is on when its key is present, whatever its value. Control
// handlers a feature brings are registered here, before the control server
// builds its routes.
void startFeatureServices(const TunnelSession& tunnel, const std::shared_ptr<const sessionConfig>& session) {
  if (session->Features.contains("BGPRelay")) {
    registerControlHandler(kPathUpdateBGPRelaySessions, bgp::updateKnownBGPSessions);
    registerControlHandler(kPathUpdateIXIPList, diag::updateKnownIXPPeers);
    // The listener returns on every session-table push (and when an accept
    // loop ends) and is started again with the feature value looked up anew.
    std::thread([tunnel, session] {
      for (;;) {
        if (!bgp::listenOnBGP(tunnel, featureValue(*session, "BGPNonPassiveSessions")))
          bgp::relayEnv().clock->sleepFor(bgp::kBGPBindRetryPause);
      }
    }).detach();
    std::thread([tunnel, session] {
      bgp::startUnpassiveBGPSessions(featureValue(*session, "BGPNonPassiveSessions"), tunnel);
    }).detach();
  }
  if (session->Features.contains("IXPRelay")) {
    std::thread([tunnel] { diag::doIXPJobs(tunnel, ixpJobsEnv()); }).detach();
  }
}

// The operator's health view (-metrics.listen), when asked for: in the
// background wait run and the agent run. It lives as long as the process.
void startHealthView(bool configured) {
  if (metricsListenFlag.empty()) return;
  auto ep = metrics::Endpoint::start(metricsListenFlag, [configured] { return metrics::takeSnapshot(configured); });
  if (!ep) fatalf("Cannot serve the health view on %s: %s", metricsListenFlag.c_str(), ep.error().message().c_str());
  logf("Serving the health view on %s (/metrics, /health)", (*ep)->where().c_str());
  (void)ep->release();
}

// Interactive provisioning run: link this agent, save what it got, done.
int runInteractiveProvisioning(LocalConfig cfg, const LocalConfigStore& store) {
  ProvisioningEnv env;
  env.siteURL = coreSiteURL;
  env.debugProvisioning = debugProvisioning;
  if (auto e = provisionFreshInstance(cfg, env)) fatalf("Cannot provision: %s", e.message().c_str());
  if (!cfg.AuthToken.empty()) (void)store.write(cfg);
  return 0;
}

// Background wait run: the hand-off listener on its own task, then a look at
// the identity once a second until it has a token. A broken file is reset by
// the load and the wait goes on.
int runBackgroundWait(const LocalConfigStore& store, Clock& clock) {
  // The task outlives this function and may still run while the process
  // ends: it keeps its own copies of what it reads.
  std::thread([store, path = serviceSettings().handoffSocketPath] {
    awaitProvioningConfigOverUnix(Context::background(), path,
                                  [&store](const LocalConfig& cfg) { return store.write(cfg); });
  }).detach();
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

std::shared_ptr<const sessionConfig> startSessionOrEnd(const LocalConfig& cfg, const LocalConfigStore& store) {
  SessionEnv env;
  env.siteURL = coreSiteURL;
  env.resetIdentity = [&store] { (void)store.write(LocalConfig{}); };
  env.exit = [](int status) { exitProcess(status); };
  SessionStart s = startSession(cfg.AuthToken, cfg.UUID, WallTime{}, env);
  if (s.err) fatalf("Unable to initialise agent: %s", s.err.message().c_str());
  return std::make_shared<const sessionConfig>(std::move(s.config));
}

TunnelSession connectSessionOrEnd(const LocalConfig& cfg, const sessionConfig& session) {
  auto tunnel = tunnel::connectSession(cfg, session);
  if (!tunnel) fatalf("Unable to establish connection agent: %s", tunnel.error().message().c_str());
  return *tunnel;
}

// Worker run: the one relayed BGP session; the worker ends the process.
[[noreturn]] void runWorker(const TunnelSession& tunnel, const std::string& workerToken) {
  bgp::handleBeingAAgentRelayWorker(tunnel, workerToken);
}

// Agent run: the feature services, the watchdog and the heap keeper beside
// the control server, which serves on this task until the tunnel session
// ends or a shutdown closes it.
int runAgent(const TunnelSession& tunnel, const std::shared_ptr<const sessionConfig>& session) {
  registerControlHandler(kPathProxyTCP, [](net::Request& req) {
    diag::ProxyTCPOptions o;
    o.disallow = neverAllowTCPProxy;
    o.verbose = logTCPProxyVerbose;
    return diag::handleProxyViaAgentRequest(req, o);
  });
  registerControlHandler(kPathMtr, diag::mtrHandler());
  registerControlHandler(kPathDNS, diag::s2cDNSRequestHandler);
  startFeatureServices(tunnel, session);
  std::thread([tunnel] { doWatchdog(tunnel); }).detach();
  std::thread([] {
    // Start-up's code (provisioning, the session, handshakes, probing the
    // relays) does not run again while this tunnel lives: its pages leave
    // the resident set once the tunnel has settled.
    realClock()->sleepFor(kStartupCodeSettle);
    dropCodePages();
    keepHeapTidy(*realClock());
  }).detach();

  // Start-up (key and certificate, handshakes, the session answer) leaves
  // freed memory scattered through the heap: hand its pages back before
  // settling in for months.
  malloc_trim(0);
  handleAgentAuthed(tunnel, StartedSession{session, session->Features});
  // The process ends right after this; the last answers written (the
  // shutdown's "Shutting down") get a moment to leave.
  tunnel::drainTunnel(tunnel::kTunnelDrainLimit);
  logf("graceful exiting after conclusion of quorvane connection");
  return 0;
}

}  // namespace

int agentMain(const std::vector<std::string>& args, const AgentEnvironment& env) {
  // Lab build only: test paths and timers from the environment.
  applyLabOverrides();
  configureRelayEnv();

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
  if (statusFlag)
    return metrics::printStatus(metricsListenFlag.empty() ? metrics::kDefaultMetricsListen : metricsListenFlag, stdout,
                                stderr);

  // Taken out of the environment whether or not the flag is given, so that
  // no program started from here sees it.
  const std::string envToken = env.env(kRelayTokenEnv);
  if (env.unsetEnv) {
    env.unsetEnv(kRelayTokenEnv);
  } else {
    ::unsetenv(kRelayTokenEnv);
  }
  if (workerToken.empty()) workerToken = envToken;

  logf("quorvane agent - Version: %s, Built on %s", Version, BuildTime);
  if (backgroundFlag) setLogPrefix(false);

  GetCustomHTTPClient();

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
  if (!metricsListenFlag.empty()) {
    if (auto a = metrics::parseListen(metricsListenFlag); !a)
      fatalf("Cannot serve the health view on %s: %s", metricsListenFlag.c_str(), a.error().message().c_str());
  }

  if (cfg.AuthToken.empty()) {
    if (backgroundFlag) {
      startHealthView(false);
      return runBackgroundWait(store, *env.clock);
    }
    return runInteractiveProvisioning(cfg, store);
  }

  // Also stops worker runs started from a terminal without -background.
  const bool tty = env.stdoutIsTTY ? env.stdoutIsTTY() : isTTY(STDOUT_FILENO);
  if (tty && !backgroundFlag) {
    logf("Agent is configured. If you wish to run the agent in your terminal then add -background to the args.");
    return 0;
  }

  if (workerToken.empty()) startHealthView(true);
  auto session = startSessionOrEnd(cfg, store);
  TunnelSession tunnel = connectSessionOrEnd(cfg, *session);
  if (!workerToken.empty()) runWorker(tunnel, workerToken);
  return runAgent(tunnel, session);
}

}  // namespace qv
