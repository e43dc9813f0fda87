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
// other way, on streams the stand-in opens towards the agent: always to the
// agent's own tunnel, never to a relay worker's (uuid "relay"), which
// authenticates after it.
//
// Behind "/bgp-session-relay" the stand-in is a BGP speaker (bgp_speaker.hpp):
// after the PROXY line it reassembles the router's messages, answers the
// router's OPEN (with its own OPEN and a KEEPALIVE, or with "?hot-start" a
// KEEPALIVE only), keeps the session alive and records what arrives.
//
// For measurements the HTTP service also has three raw endpoints: a GET
// with "Upgrade: raw" to "/echo" (echoes everything), "/sink?n=N" (reads N
// bytes, then answers "done") and "/source?n=N" (sends N bytes) switch the
// stream to plain bytes after the 101 answer.
//
// The link can be impaired: shares of data frames lost, duplicated and
// reordered each way (link_impairment.hpp), every backend connection cut or
// one at a time (the agent redials), one cut every few seconds by a killer
// task, one left stalled (nothing answered or passed on, as a relay that
// hangs), the health check left unanswered. The stand-in can also ping the
// agent's backend connections, as relays do, so that an agent whose pongs
// stop coming closes that connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"
#include "standin/bgp_speaker.hpp"
#include "standin/certs.hpp"
#include "standin/link_impairment.hpp"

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
  std::chrono::steady_clock::time_point at;  // when it was recorded (benchmarks time the steps)
};

// How "/get-relay-token" answers.
enum class RelayTokenAnswer {
  Issue,   // 200 with a fresh one-time token
  Refuse,  // 403, empty body
  Empty,   // 200 with an empty body
};

// One "/bgp-session-relay" websocket as the stand-in's BGP speaker saw it.
struct BgpRelayRecord {
  std::string key;               // the tunnel (relay server name)
  std::string target;            // request target, "/bgp-session-relay?hot-start" for active sessions
  std::string query;             // "hot-start" or ""
  net::Headers headers;          // of the websocket upgrade request
  std::string proxyLine;         // the first message, CR LF included
  std::string firstBytes;        // the first data after the PROXY line (the handed-over bytes)
  uint64_t bytesIn = 0;          // BGP bytes from the router
  std::vector<uint8_t> types;    // BGP message types from the router, in order (the first 10,000)
  std::string routerOpen;        // the router's OPEN, whole
  uint64_t updates = 0;          // UPDATE messages from the router
  std::vector<std::string> prefixes;    // what the first 1,000 announce ("198.51.100.0/24", "2001:db8::/32")
  std::vector<std::string> rawUpdates;  // the first 1,000 UPDATEs whole
  std::vector<uint8_t> sentTypes;       // BGP message types sent to the router
  std::string problem;           // a broken stream or UPDATE, "" when none
  bool open = true;              // the websocket is still up
  // When the first and the latest BGP bytes arrived (benchmarks).
  std::chrono::steady_clock::time_point firstDataAt, lastDataAt;
};

// The figures of a BGP relay that benchmarks poll, without the copies of
// the messages that a whole record carries.
struct BgpRelayProgress {
  std::string proxyLine;
  uint64_t bytesIn = 0;
  size_t routerOpenLen = 0;
  std::chrono::steady_clock::time_point firstDataAt, lastDataAt;
  bool open = true;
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
  // Seed of the link impairments (0: a random one; impairmentSeed() tells).
  uint64_t impairmentSeed = 0;
};

// One stalled backend connection and how it ended.
struct StallRecord {
  uint64_t backend = 0;  // its number (the order of acceptance)
  std::chrono::steady_clock::time_point from, until;
  // When the connection ended; unset while it is up.
  std::optional<std::chrono::steady_clock::time_point> endedAt;
  bool endedByAgent = false;  // the agent closed it (not the stand-in)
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
  void setRelayTokenAnswer(RelayTokenAnswer a);
  // The BGP speaker's AS, hold time and identifier for later relays (its
  // hotStart is taken from each relay's query).
  void setBGPSpeaker(BGPSpeakerConfig c);
  // Drops each data frame with this probability, each way (0..1); the other
  // impairments stay as they are.
  void setDropShare(double p);
  // The impairments of the data frames towards the agent and from it.
  void setImpairment(ImpairmentShares toAgent, ImpairmentShares fromAgent);
  uint64_t impairmentSeed() const;
  ImpairmentCounts impairedToAgent() const;
  ImpairmentCounts impairedFromAgent() const;
  // Pings every backend connection that is not stalled this often, as
  // relays do; 0 (the start): never.
  void setPingInterval(Duration every);
  // Every `every`, closes the longest-lived backend connection of each
  // tunnel that has more than `keep` up and not stalled (so that a tunnel
  // is never left without a path by the killer alone); 0: off (the start).
  void setBackendKiller(Duration every, size_t keep = 2);
  // Backend connections the killer closed so far.
  uint64_t killedBackends() const;
  // Stalls the backend connection that last carried data of the agent's
  // tunnel (with `workerTunnel`, of the relay worker's tunnel that
  // authenticated last) for `d`: nothing it receives is answered or passed
  // on, nothing is sent on it. Only a connection whose agent has had a PONG
  // on it is chosen (the agent notices the stall by the PONGs it misses).
  // Its number, or nullopt when there is none.
  std::optional<uint64_t> stallOneBackend(Duration d, bool workerTunnel = false);
  std::vector<StallRecord> stalls() const;
  // Answers (true) or ignores (false) the agents' health checks.
  void setAnswerHealth(bool on);
  // The status of later answers to the relayed IXP packet reports
  // ("/upload-ixp-bad-packets", "/ixp-unknown-packets"); 200 at start.
  // "/upload-ixp-data" is always answered 200.
  void setIXPPacketsStatus(int status);
  // Closes every backend connection of every tunnel. (An agent that has
  // four messages to send while none is up gives its tunnel up.)
  void killBackends();
  // Closes the longest-lived backend connection; false when none is up.
  bool killOneBackend();

  // Sends one HTTP request to the agent behind the agent tunnel that
  // authenticated last (relay workers' tunnels do not count), on a new
  // stream. `target` is "/path?query".
  Result<net::Response> request(const std::string& method, const std::string& target, const std::string& body = "",
                                Duration timeout = std::chrono::seconds(30), const net::Headers& headers = {});
  // Opens a raw stream towards that agent.
  Result<ConnPtr> openStream();

  // Whether a tunnel has authenticated (and is still up).
  bool connected() const;
  std::vector<TunnelRecord> records() const;
  // The IXP requests so far (kind "ixp-upload": the sweep uploads and the
  // relayed packet reports), with their targets, headers and bodies.
  std::vector<TunnelRecord> ixpUploads() const;
  // Every BGP relay so far, in the order they started, as they are now.
  std::vector<BgpRelayRecord> bgpRelays() const;
  // The same relays' byte counts and times only.
  std::vector<BgpRelayProgress> bgpRelayProgress() const;
  // Every relay token handed out (tests look for them in logs).
  std::vector<std::string> issuedRelayTokens() const;
  uint64_t backendConnections() const;  // backend connections accepted so far
  uint64_t liveBackends() const;        // currently up

  struct Impl;

 private:
  explicit TunnelService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::standin
