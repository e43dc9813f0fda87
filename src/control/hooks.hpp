// How the entry point reaches the later stages of the agent.
//
// The entry point (agent.hpp) decides the run mode and calls out to
// provisioning, session start, tunnel assembly, the control server, the
// watchdog and the feature-driven services. Those live in other libraries
// that themselves need this one (for LocalConfig), so the calls go through
// this table of functions instead of direct links. The program's main
// (apps/agent_main.cpp, function wireAgentHooks) fills in every stage that
// exists; tests fill in fakes.
//
// A stage left unset ends the run with a fatal message (status 1) that says
// the stage is not built yet; nothing pretends to succeed. The two optional
// stages (buildHTTPClient, awaitProvioningConfigOverUnix) are simply skipped
// when unset.
//
// Types named here but defined by later stages are only declared: this
// library passes them along without looking inside.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "control/local_config.hpp"
#include "core/error.hpp"
#include "mux/tunnel_session.hpp"

namespace qv {

// The signed answer of session start (defined with startSession).
struct sessionConfig;

// What the entry point keeps of a started session: the record itself, handed
// unchanged to connectSession and handleAgentAuthed, and its feature switches
// (sessionConfig.Features), which pick the services of an agent run.
struct StartedSession {
  std::shared_ptr<const sessionConfig> config;
  std::map<std::string, std::string> Features;
};

// "not built yet": the stage a hook stands for does not exist in this build.
extern const ErrorKind errNotBuiltYet;

struct AgentHooks {
  // Start-up step 4: builds the service HTTP client and installs its
  // companion as the process's default client. Optional.
  std::function<void()> buildHTTPClient;

  // Interactive provisioning: links a fresh agent and fills in cfg's
  // AuthToken and UUID. The error ends the run with "Cannot provision: %v".
  std::function<Error(LocalConfig& cfg)> provisionFreshInstance;

  // Background wait run: the provisioning hand-off listener, started on its
  // own task; it is expected to run for the life of the process. Optional.
  std::function<void()> awaitProvioningConfigOverUnix;

  // Session start with the identity's (or the worker's) token and UUID.
  std::function<Result<StartedSession>(const std::string& authToken, const std::string& uuid)> startSession;

  // Tunnel assembly; returns the tunnel session.
  std::function<Result<TunnelSession>(const LocalConfig& cfg, const StartedSession& session)> connectSession;

  // Worker run: serves the one relayed BGP session; normally ends the process
  // itself.
  std::function<void(const TunnelSession& tunnel, const std::string& workerToken)> handleBeingAAgentRelayWorker;

  // Agent run services, each on its own task except handleAgentAuthed, which
  // runs on the main task and returns when serving stops.
  std::function<void(const TunnelSession& tunnel, const StartedSession& session)> handleAgentAuthed;
  std::function<void(const TunnelSession& tunnel)> doWatchdog;
  // Hands memory freed after bursts back to the system, for the life of the
  // process. Optional.
  std::function<void()> keepHeapTidy;
  // Feature "BGPRelay": one listener generation (called again whenever it
  // returns) and the active sessions, both given the "BGPNonPassiveSessions"
  // feature text ("" when absent).
  std::function<void(const TunnelSession& tunnel, const std::string& nonPassiveSessions)> listenOnBGP;
  std::function<void(const std::string& nonPassiveSessions, const TunnelSession& tunnel)> startUnpassiveBGPSessions;
  // Feature "IXPRelay".
  std::function<void(const TunnelSession& tunnel)> doIXPJobs;
};

// Hooks whose unset required stages are replaced by ones that end the run
// with "<stage> is not built yet" (or return errNotBuiltYet where the caller
// words the fatal message itself).
AgentHooks withNotBuiltDefaults(AgentHooks hooks);

}  // namespace qv
