// Provisioning: linking a fresh agent to a user's account on the service's
// web site, and handing the resulting identity to an agent that waits in the
// background (both ends of the hand-off socket).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control/local_config.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace qv {

struct provisionRequest {
  std::string Hostname;
  std::string Version;
  std::string UUID;
  std::string AuthToken;  // empty in the first request, the issued token in polls

  static const json::Fields<provisionRequest>& jsonFields() {
    static const json::Fields<provisionRequest> f{
        {"Hostname", &provisionRequest::Hostname},
        {"Version", &provisionRequest::Version},
        {"UUID", &provisionRequest::UUID},
        {"AuthToken", &provisionRequest::AuthToken},
    };
    return f;
  }
};

struct provisionResponce {
  std::string Error;  // a refusal text from the service
  std::string AuthToken;
  std::string LinkingURL;
  bool Done = false;

  static const json::Fields<provisionResponce>& jsonFields() {
    static const json::Fields<provisionResponce> f{
        {"Error", &provisionResponce::Error},
        {"AuthToken", &provisionResponce::AuthToken},
        {"LinkingURL", &provisionResponce::LinkingURL},
        {"Done", &provisionResponce::Done},
    };
    return f;
  }
};

// The record in source-like form ("%#v") with the token blanked, for debug
// lines: provisionResponce{Error:"", AuthToken:"", LinkingURL:"...", Done:false}
std::string describeForLog(const provisionResponce& r);

// Provisioning failures, each with its own identity.
extern const ErrorKind errCannotReach;          // "cannot reach quorvane" (+ ": " cause)
extern const ErrorKind errVersionTooOld;        // "this version of quorvane agent is too old to be setup. ..."
extern const ErrorKind errProvisioningClosed;   // "quorvane is unable to provision new clients right now, ..."
extern const ErrorKind errStartProvisioning;    // "failed to start provisoning" (+ ": " cause)
extern const ErrorKind errReadProvisioning;     // "failed to read provisoning data" (+ ": " cause)
extern const ErrorKind errParseProvisioning;    // "failed to parse provisoning data" (+ ": " cause)
extern const ErrorKind errServiceSays;          // "quorvane says" (+ ": " text)
extern const ErrorKind errProvisioningTimeout;  // "provisioning attempt timed out"
extern const ErrorKind errNoToken;              // "unable to provision this time, try again later"

struct ProvisioningEnv {
  std::shared_ptr<net::HTTPClient> client;  // default: defaultHttpClient()
  std::string siteURL;                      // coreSiteURL
  std::shared_ptr<Clock> clock = realClock();
  bool debugProvisioning = false;
  // Defaults from serviceSettings().
  std::string handoffSocketPath;
  std::string serviceHome;
  Duration pollInterval{0};
  Duration reminderInterval{0};
  Duration linkingWindow{0};
  // Makes the agent's UUID (default: a random version 4 UUID).
  std::function<std::string()> newUUID;
};

// A random version 4 UUID in canonical lower-case form.
std::string newRandomUUID();

// Links this agent: fills in cfg.UUID and, on success, cfg.AuthToken, and
// hands the identity to a waiting background agent when one listens.
Error provisionFreshInstance(LocalConfig& cfg, const ProvisioningEnv& env = {});

// The listening side of the hand-off: saves every identity with a token that
// arrives (through `save`) until ctx ends. Returns (after logging) when the
// socket cannot be set up.
void awaitProvioningConfigOverUnix(const ContextPtr& ctx, const std::string& path,
                                   const std::function<Error(const LocalConfig&)>& save);

}  // namespace qv
