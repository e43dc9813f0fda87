// Session start: the agent sends a fresh client certificate with its
// identity and receives the signed session configuration (relays, CA
// certificates, endpoint UUID, the service's clock and feature switches).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace qv {

struct backendRelay {
  std::string URI;     // "tcp://...", "sctp://...", "wss://..."
  bool Weird = false;  // exotic; used only with -connection.allowWeird

  static const json::Fields<backendRelay>& jsonFields() {
    static const json::Fields<backendRelay> f{
        {"URI", &backendRelay::URI},
        {"Weird", &backendRelay::Weird},
    };
    return f;
  }
};

struct sessionConfig {
  std::string EndpointUUID;  // per-session; part of the relays' TLS server name
  WallTime Expires{};        // not used by the agent
  std::vector<backendRelay> RelayList;
  std::vector<std::string> CACerts;  // PEM; empty means the system's roots
  WallTime Now{};                    // the service's clock when it answered
  std::map<std::string, std::string> Features;

  static const json::Fields<sessionConfig>& jsonFields() {
    static const json::Fields<sessionConfig> f{
        {"EndpointUUID", &sessionConfig::EndpointUUID}, {"Expires", &sessionConfig::Expires},
        {"RelayList", &sessionConfig::RelayList},       {"CACerts", &sessionConfig::CACerts},
        {"Now", &sessionConfig::Now},                   {"Features", &sessionConfig::Features},
    };
    return f;
  }
};

struct newSessionRequest {
  std::string AuthToken;
  std::string UUID;
  std::string MyClientCert;  // PEM

  static const json::Fields<newSessionRequest>& jsonFields() {
    static const json::Fields<newSessionRequest> f{
        {"AuthToken", &newSessionRequest::AuthToken},
        {"UUID", &newSessionRequest::UUID},
        {"MyClientCert", &newSessionRequest::MyClientCert},
    };
    return f;
  }
};

// Reads a session answer the way startSession does: members are filled in
// as far as they decode (a wrongly typed member fails the decode but leaves
// the others set); malformed JSON sets nothing.
Error decodeSessionConfig(std::string_view body, sessionConfig& out);

// The session start's surroundings, defaulted for the real agent.
struct SessionEnv {
  std::shared_ptr<net::HTTPClient> client;  // default: defaultHttpClient()
  std::string siteURL;                      // coreSiteURL
  std::shared_ptr<Clock> clock = realClock();
  // Clears the stored identity (the service removed this agent).
  std::function<void()> resetIdentity;
  // Ends the process; tests replace it.
  std::function<void(int)> exit;
};

// Failures of startSession, each with its own identity.
extern const ErrorKind errStartSession;     // "failed to start session" (+ ": " transport error)
extern const ErrorKind errReadSession;      // "failed to read session data" (+ ": " read error)
extern const ErrorKind errAuthInvalid;      // "authentication invalid, try reprovisioning the agent (%d)"
extern const ErrorKind errValidateFailed;   // "failed to validate data"
extern const ErrorKind errClockOutOfSync;   // "system clock is likely out of sync, failed to validate response"
extern const ErrorKind errAgentRemoved;     // "agent removed" (only seen when exit is replaced)

// Largest difference between our clock and the service's that is accepted.
inline constexpr Duration kMaxClockSkew = std::chrono::hours(24);

struct SessionStart {
  sessionConfig config;
  Error err;
};

// Starts a session. Sets ourClientCert before sending anything. Status 665
// resets the identity, logs and ends the process with status 0.
SessionStart startSession(const std::string& authToken, const std::string& uuid, WallTime lastSave,
                          const SessionEnv& env);

}  // namespace qv
