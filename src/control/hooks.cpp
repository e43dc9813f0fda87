/*
 * Fills the gaps in a table of stage functions, so the entry point can call the required ones
 * without testing them first. A missing stage whose signature carries an error hands
 * errNotBuiltYet back to its caller; one that returns void ends the process through notBuilt.
 * Stages already set pass through untouched.
 */
#include "control/hooks.hpp"

#include "core/log.hpp"

namespace qv {

const ErrorKind errNotBuiltYet("not built yet");

namespace {

// The attribute tells callers that control never comes back, which rests on fatalf not returning.
[[noreturn]] void notBuilt(const char* stage) { fatalf("%s is not built yet", stage); }

}  // namespace

AgentHooks withNotBuiltDefaults(AgentHooks h) {
  if (!h.provisionFreshInstance) {
    h.provisionFreshInstance = [](LocalConfig&) {
      return Error::withText(errNotBuiltYet, "provisioning (provisionFreshInstance) is not built yet");
    };
  }
  if (!h.startSession) {
    h.startSession = [](const std::string&, const std::string&) -> Result<StartedSession> {
      return fail(Error::withText(errNotBuiltYet, "session start (startSession) is not built yet"));
    };
  }
  if (!h.connectSession) {
    h.connectSession = [](const LocalConfig&, const StartedSession&) -> Result<TunnelSession> {
      return fail(Error::withText(errNotBuiltYet, "tunnel assembly (connectSession) is not built yet"));
    };
  }
  if (!h.handleBeingAAgentRelayWorker) {
    h.handleBeingAAgentRelayWorker = [](const TunnelSession&, const std::string&) {
      notBuilt("the relay worker (handleBeingAAgentRelayWorker)");
    };
  }
  if (!h.handleAgentAuthed) {
    h.handleAgentAuthed = [](const TunnelSession&, const StartedSession&) {
      notBuilt("the control server (handleAgentAuthed)");
    };
  }
  if (!h.doWatchdog) h.doWatchdog = [](const TunnelSession&) { notBuilt("the watchdog (doWatchdog)"); };
  if (!h.listenOnBGP) {
    h.listenOnBGP = [](const TunnelSession&, const std::string&) { notBuilt("the BGP listener (listenOnBGP)"); };
  }
  if (!h.startUnpassiveBGPSessions) {
    h.startUnpassiveBGPSessions = [](const std::string&, const TunnelSession&) {
      notBuilt("active BGP sessions (startUnpassiveBGPSessions)");
    };
  }
  if (!h.doIXPJobs) h.doIXPJobs = [](const TunnelSession&) { notBuilt("the IXP jobs (doIXPJobs)"); };
  // buildHTTPClient, awaitProvioningConfigOverUnix and keepHeapTidy come back empty if they were
  // unset, so callers must test them: calling an empty std::function throws.
  return h;
}

}  // namespace qv
