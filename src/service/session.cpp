#include "service/session.hpp"

#include <cstdlib>
#include <thread>

#include "core/log.hpp"
#include "core/strfmt.hpp"
#include "service/client_cert.hpp"
#include "service/http_client.hpp"

namespace qv {

const ErrorKind errStartSession{"failed to start session"};
const ErrorKind errReadSession{"failed to read session data"};
const ErrorKind errAuthInvalid{"authentication invalid, try reprovisioning the agent"};
const ErrorKind errValidateFailed{"failed to validate data"};
const ErrorKind errClockOutOfSync{"system clock is likely out of sync, failed to validate response"};
const ErrorKind errAgentRemoved{"agent removed"};

namespace {

constexpr int kStatusAgentRemoved = 665;

Duration absDiff(WallTime a, WallTime b) { return a > b ? a - b : b - a; }

}  // namespace

Error decodeSessionConfig(std::string_view body, sessionConfig& out) {
  auto v = json::parse(body);
  if (!v) return v.error();
  return json::Codec<sessionConfig>::decode(*v, out);
}

SessionStart startSession(const std::string& authToken, const std::string& uuid, WallTime /*lastSave*/,
                          const SessionEnv& env) {
  SessionStart res;
  auto client = env.client ? env.client : defaultHttpClient();
  // The web API's TLS context (loading the trusted roots above all) is made
  // on a task of its own while the key and certificate are made here.
  std::thread prepareTLS([transport = client->transport()] {
    if (transport) transport->prepareTLS();
  });
  TLSCertificate cert;
  std::string certPEM = makeClientSSLCert(cert, env.clock->wallNow());
  setOurClientCert(cert);
  prepareTLS.join();

  auto resp = callWebAPI(*client, "POST", env.siteURL + "agent/v1/begin",
                         json::encode(newSessionRequest{authToken, uuid, certPEM}));
  if (!resp) {
    res.err = webAPIError(resp.error(), errStartSession, errReadSession);
    return res;
  }

  if (resp->status == kStatusAgentRemoved) {
    if (env.resetIdentity) env.resetIdentity();
    logf("This quorvane agent has been removed from the site, resetting config");
    if (env.exit) {
      env.exit(0);
    } else {
      std::exit(0);
    }
    res.err = errAgentRemoved;
    return res;
  }
  if (resp->status == 403) {
    res.err = Error::withText(errAuthInvalid, strprintf("%s (%d)", errAuthInvalid.text, resp->status));
    return res;
  }

  // The client has read the whole body already (bounded); a failure to read
  // it surfaced as a transport error above.
  const std::string& body = resp->body;
  if (validateProductionResp(*resp, body)) {
    res.err = errValidateFailed;
    return res;
  }

  Error decodeErr = decodeSessionConfig(body, res.config);
  if (absDiff(env.clock->wallNow(), res.config.Now) > kMaxClockSkew) {
    res.err = errClockOutOfSync;
    return res;
  }
  res.err = decodeErr;
  return res;
}

}  // namespace qv
