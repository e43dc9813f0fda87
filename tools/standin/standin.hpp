// The local stand-in of the service's web API: HTTPS with a throwaway CA,
// "agent/v1/provision?ping", "agent/v1/provision" (linking URL, then a token
// on poll) and "agent/v1/begin" (signed session answers), with switches for
// the service's error answers. Tests embed it; the quorvane-standin program
// wraps it with command-line flags.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"

namespace qv::standin {

// How the stand-in answers. Changeable while it runs.
struct Behaviour {
  int pingStatus = 202;            // 202 ready, 666 too old, anything else closed
  std::string provisionError;      // "Error" of the first provisioning answer
  bool provisionOmitToken = false; // first answer without "AuthToken"
  std::string provisionRawBody;    // replaces the first answer's body when set
  int pollsBeforeDone = 1;         // polls answered not done before done (-1: only the link URL links)
  std::string pollRawBody;         // replaces every poll answer's body when set
  int beginStatus = 200;           // 665 removed, 403 rejected, 500 ...
  bool beginUnsigned = false;      // no "quorvane-valid" header
  bool beginShortSignature = false;  // the signature one hex digit short
  std::chrono::seconds clockSkew{0};  // "Now" = the stand-in's clock + skew
  std::string beginRawBody;        // replaces the session answer's body when set (still signed)
  std::vector<std::pair<std::string, bool>> relays;  // (URI, Weird)
  std::map<std::string, std::string> features;
  std::vector<std::string> caCerts;  // "CACerts" of the session answer
};

struct Options {
  std::string listen = "localhost:7443";
  std::string caFile;          // where the CA certificate (PEM) is written; "" = nowhere
  std::string signingKeyFile;  // PKCS #8 Ed25519 key; "" = the lab key of the source tree
  Behaviour behaviour;
};

struct ProvisionRecord {
  std::string uuid, hostname, version, token, linkingURL;
  int polls = 0;
  bool linked = false;
};

struct SessionRecord {
  std::string authToken, uuid, clientCertPEM;
};

// One request as received (tests look at paths and headers).
struct SeenRequest {
  std::string method, target;
  net::Headers headers;
  std::string body;
};

class Standin {
 public:
  static Result<std::unique_ptr<Standin>> start(Options opts);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  void stop();
  uint16_t port() const;
  // "https://localhost:<port>/"
  std::string baseURL() const;
  const std::string& caPEM() const;

  void setBehaviour(Behaviour b);
  Behaviour behaviour() const;

  std::vector<ProvisionRecord> provisions() const;
  std::vector<SessionRecord> sessions() const;
  std::vector<SeenRequest> requests() const;

  struct Impl;

 private:
  explicit Standin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The lab signing key's path in the source tree.
std::string labSigningKeyFile();

}  // namespace qv::standin
