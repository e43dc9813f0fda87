// The service side of the relay tunnel for the stand-in.
//
// Relays (TLS over TCP, and TLS inside a websocket inside TLS) take the
// agents' backend connections and hand their data frames to one tunnel per
// relay TLS server name (the agent's session EndpointUUID is part of it).
// Each tunnel is a server-role SCTP association over those frames, a
// server-role multiplexer session on its stream 0, the AUTH check on the
// first multiplexer stream, and an HTTP service on the streams the agent
// opens afterwards: the health check ("GET /"), relay tokens, the BGP relay
// websocket and the IXP uploads, each recorded. Control requests go the
// other way, on streams the stand-in opens towards the agent.
//
// For measurements the HTTP service also has three raw endpoints: a GET
// with "Upgrade: raw" to "/echo" (echoes everything), "/sink?n=N" (reads N
// bytes, then answers "done") and "/source?n=N" (sends N bytes) switch the
// stream to plain bytes after the 101 answer.
//
// The link can be impaired: a share of data frames dropped each way, every
// backend connection cut (the agent redials), the health check left
// unanswered.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"
#include "standin/certs.hpp"

namespace qv::standin {

enum class AuthAnswer {
  Accept,     // "OK" for an identity the stand-in knows, else "NO"
  Refuse,     // "NO" for everyone
  OKNewline,  // "OK\n" (which agents must refuse)
};

struct TunnelRecord {
  std::string kind;  // "auth", "health", "relay-token", "bgp-relay", "ixp-upload", "request"
  std::string key;   // the tunnel (relay server name)
  std::string method, target;
  net::Headers headers;
  std::string body;  // or the messages of a websocket, one per line
  bool ok = true;    // auth: accepted
};

struct TunnelOptions {
  // TCP relay listen address ("ip:port", port 0: any) and websocket relay
  // listen address; empty: that relay is not started.
  std::string tcpListen = "127.0.0.1:0";
  std::string wssListen;
  // Names on the relay certificate.
  std::vector<std::string> dnsNames = {"*.relay.lab.quorvane.test"};
  // Whether an AUTH identity (uuid, token) is known; null: everyone is.
  std::function<bool(const std::string& uuid, const std::string& token)> knows;
  AuthAnswer auth = AuthAnswer::Accept;
};

class TunnelService {
 public:
  static Result<std::unique_ptr<TunnelService>> start(TunnelOptions opts);
  ~TunnelService();
  TunnelService(const TunnelService&) = delete;
  TunnelService& operator=(const TunnelService&) = delete;
  void stop();

  // "ip:port" of the TCP relay / websocket relay.
  std::string tcpAddress() const;
  std::string wssAddress() const;
  // The relay CA (for the session answer's CACerts).
  const std::string& caPEM() const;

  void setAuth(AuthAnswer a);
  // Drops each data frame with this probability, each way (0..1).
  void setDropShare(double p);
  // Answers (true) or ignores (false) the agents' health checks.
  void setAnswerHealth(bool on);
  // Closes every backend connection of every tunnel. (An agent that has
  // four messages to send while none is up gives its tunnel up.)
  void killBackends();
  // Closes the longest-lived backend connection; false when none is up.
  bool killOneBackend();

  // Sends one HTTP request to the agent behind the tunnel that authenticated
  // last, on a new stream. `target` is "/path?query".
  Result<net::Response> request(const std::string& method, const std::string& target, const std::string& body = "",
                                Duration timeout = std::chrono::seconds(30));
  // Opens a raw stream towards the agent of the last authenticated tunnel.
  Result<ConnPtr> openStream();

  // Whether a tunnel has authenticated (and is still up).
  bool connected() const;
  std::vector<TunnelRecord> records() const;
  uint64_t backendConnections() const;  // backend connections accepted so far
  uint64_t liveBackends() const;        // currently up

  struct Impl;

 private:
  explicit TunnelService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::standin
