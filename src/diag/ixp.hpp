// The IXP jobs of an agent that the service runs at an Internet exchange:
// the neighbour sweep of the peering networks (pings with TTL 1, the
// lowest round-trip time, the MAC address from the kernel's neighbour
// table), its upload to the service, a local HTTP relay through which local
// tools hand packet reports to the service, and the IX peer list that the
// service pushes.
//
// Everything that touches the host (interface list, probe program,
// neighbour table, clock, marker file, listen address) comes through the
// env structs below, so tests run the sweep and the schedule on a manual
// clock with fakes, or for real inside network namespaces.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/ip_addr.hpp"
#include "core/json.hpp"
#include "diag/mtr_packet.hpp"
#include "mux/tunnel_session.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace qv::diag {

// One neighbour on a peering network.
struct NeighborInfo {
  std::string IP;    // canonical text of the address
  int64_t RTT = 0;   // the lowest round-trip time seen, in nanoseconds
  std::string MAC;   // lower case, colon-separated; "" when unknown

  friend bool operator==(const NeighborInfo&, const NeighborInfo&) = default;
  static const json::Fields<NeighborInfo>& jsonFields() {
    static const json::Fields<NeighborInfo> f{
        {"IP", &NeighborInfo::IP},
        {"RTT", &NeighborInfo::RTT},
        {"MAC", &NeighborInfo::MAC},
    };
    return f;
  }
};

// The results of one sweep, keyed by the neighbour's address text.
using IXPResults = std::map<std::string, NeighborInfo>;
// Address text (as `ip` prints it) to MAC text.
using NeighborTable = std::map<std::string, std::string>;
// The IX peer list: address texts (the values are not consulted).
using IXPeerList = std::map<std::string, bool>;

inline constexpr const char* kIXPDontUploadRTTMarker = "/etc/quorvane-ixp-dont-upload-rtt";
inline constexpr const char* kIXPRelayListen = "127.0.0.1:9990";
inline constexpr const char* kIXPUploadURL = "http://blah/upload-ixp-data";
inline constexpr const char* kIXPUploadContentType = "quorvane/ixpdata";

// ---- interfaces and their networks ----

// One address of a network interface with its prefix length.
struct InterfaceAddr {
  std::string name;  // the interface
  IPAddr ip;
  int prefixLen = 0;  // of 32 for IPv4 addresses, of 128 otherwise
};

// Every address of every interface (getifaddrs), in the system's order.
Result<std::vector<InterfaceAddr>> listInterfaceAddrs();

// Whether `ip` lies in the network of `a` (same family only).
bool networkContains(const InterfaceAddr& a, const IPAddr& ip);
// Loopback (127.0.0.0/8, ::1) or link-local unicast (169.254.0.0/16,
// fe80::/10): never swept.
bool skippedBySweep(const IPAddr& ip);

// ---- the neighbour table ----

// The MACs of the neighbour lines of `ip neigh` output: lines ending in
// "STALE" or "REACHABLE" whose first single-space separated part is an IP
// address and that have more than three parts; the MAC is the first part
// after "lladdr" that matches macVerifyRegexp.
NeighborTable parseNeighborTable(std::string_view output);

// "neighbour table command": `ip neigh` could not run or failed; the
// detail says how ("exit status 1", the start error, ...).
extern const ErrorKind ErrNeighborCommand;

// Runs argv (searched in PATH) with standard output and standard error
// together and parses what it printed. Bounded: a command still running
// after `limit` is killed and counts as failed.
Result<NeighborTable> fetchMACAddressesWith(const std::vector<std::string>& argv,
                                            Duration limit = std::chrono::seconds(10));
// `ip neigh`.
Result<NeighborTable> fetchMACAddresses();

// ---- the sweep ----

// Where probes go: the shared mtr-packet driver in production.
class IXPProber {
 public:
  virtual ~IXPProber() = default;
  virtual void send(const ReplyQueue& queue, uint32_t id, const IPAddr& target, const IPAddr& local,
                    uint8_t ttl) = 0;
  // Drops every registration of `queue`: the sweep that owned it is over.
  virtual void forget(const ReplyQueue& queue) = 0;
};
// A prober over a driver.
std::shared_ptr<IXPProber> packetSenderProber(std::shared_ptr<MTRPacketSender> sender);
// A prober over the process-wide driver, which it starts on first use.
Result<std::shared_ptr<IXPProber>> sharedProber();

struct SweepEnv {
  std::shared_ptr<Clock> clock = realClock();
  std::function<Result<std::vector<InterfaceAddr>>()> interfaces = listInterfaceAddrs;
  // Must be set (doIXPJobs sets it from its proberFactory).
  std::shared_ptr<IXPProber> prober;
  std::function<Result<NeighborTable>()> neighbors = [] { return fetchMACAddresses(); };
  // The IX peer list as pushed last (knownIXPPeers).
  std::function<std::shared_ptr<const IXPeerList>()> ixPeers;  // empty: knownIXPPeers
  // Whether unparsable IX peer keys are logged (the flag -debug.connections).
  std::function<bool()> verbose;  // empty: debugConnectionFlag
  // pingLimiter: tokens per second and burst.
  double pingRate = 2;
  int pingBurst = 4;
  // The pause between the two passes, for the first pass's late answers.
  Duration settle = std::chrono::seconds(4);
  // Answers the sweep's reply queue holds while its collector is busy. The
  // probe driver hands replies over without waiting and often several at
  // once: a queue with no room would drop all but the first of them, and a
  // neighbour whose answer came in such a burst would be missing from the
  // results. 0: no room (a reply passes only to a waiting collector).
  size_t replyRoom = 64;
};

// One sweep (see the file comment): the first pass pings every address of
// each IPv4 network of /20 or smaller and the listed IX peers inside each
// IPv6 network, the second pass pings every answering address five more
// times; answers keep their lowest RTT and get the MAC from the neighbour
// table. Fails when the interface list cannot be read, or with ctx's error
// when ctx ends (it bounds every wait; null: none).
//
// The sweep's collector task and the driver's registrations of its reply
// queue are retired as soon as the results are taken: the registrations are
// removed, the queue closed and the collector joined before the sweep
// returns. Answers to the last probes that arrive later would not have been
// reported anyway, and retiring at once keeps neither a task nor a table
// entry per probe alive between sweeps.
Result<IXPResults> pingAllInterfaces(const SweepEnv& env, const ContextPtr& ctx = nullptr);

// ---- the upload ----

// The upload body: one JSON object, keys in ascending byte order, and a
// newline; every RTT 0 when `zeroRTT`.
std::string ixpUploadBody(IXPResults results, bool zeroRTT);

// POSTs the results to the service ("quorvane/ixpdata"); RTTs are zeroed
// when a file exists at `dontUploadMarker`. A transport error is logged,
// the answer's status is not looked at. ctx (may be null) can cut the
// request short.
void uploadIXPData(IXPResults results, net::HTTPClient& client, const std::string& dontUploadMarker,
                   const ContextPtr& ctx = nullptr);

// ---- the local relay ----

// The relay's handler: "/ixp-bad-packets" and "/ixp-unknown-packets" are
// forwarded to the service with the request's Content-Type.
net::HTTPHandler ixpDataRelayHandler(std::shared_ptr<net::HTTPClient> client);

// The local relay server while it runs; stop() ends it (tests).
class IXPDataRelay {
 public:
  ~IXPDataRelay();
  void stop();
  Addr addr() const { return addr_; }

 private:
  friend std::shared_ptr<IXPDataRelay> startIXPDataRelayLocalHTTP(std::shared_ptr<net::HTTPClient>,
                                                                  const std::string&);
  std::shared_ptr<net::HTTPServer> server_;
  std::thread task_;
  Addr addr_;
};

// Listens on `listen` and serves the relay on a task of its own; when it
// cannot listen, or serving ends, logs "Could not listen for IXP API calls:
// %v" and is not restarted. Null when it could not listen.
std::shared_ptr<IXPDataRelay> startIXPDataRelayLocalHTTP(std::shared_ptr<net::HTTPClient> client,
                                                         const std::string& listen = kIXPRelayListen);

// ---- the IX peer list push ----

// Decodes a push body: one JSON object of booleans (the first JSON value).
Result<IXPeerList> decodeIXPeerPush(std::string_view body);

// The handler of "/update-ix-ip-list": gzip when "is-gzip" is non-empty
// (a body that is not gzip is answered 200 and changes nothing), 500 with
// the error text when the list does not decode, otherwise knownIXPPeers is
// replaced.
net::Response updateKnownIXPPeers(net::Request& req);

// ---- the schedule ----

struct IXPJobsEnv {
  SweepEnv sweep;  // its prober comes from proberFactory
  std::function<Result<std::shared_ptr<IXPProber>>()> proberFactory = sharedProber;
  // The client for uploads and the relay; empty: a tunnel HTTP client with
  // kIXPUploadHTTPTimeout.
  std::shared_ptr<net::HTTPClient> client;
  std::string relayListen = kIXPRelayListen;
  // Empty: kIXPDontUploadRTTMarker below the settings' path root.
  std::string dontUploadMarker;
  // Before each sweep; after an upload a pause of `pause` plus a random
  // whole number (0 .. randomSteps-1) of `randomStep`.
  Duration firstWait = std::chrono::seconds(60);
  Duration pause = std::chrono::minutes(30);
  Duration randomStep = std::chrono::minutes(1);
  int randomSteps = 90;
  std::function<int(int n)> randomBelow;  // empty: uniform from a random engine
  // Ends the schedule (and the relay with it); null: runs for ever.
  ContextPtr stop;
};

// Starts the local relay, then sweeps and uploads for ever on the sweep's
// clock. Returns only once env.stop ends.
void doIXPJobs(const TunnelSession& tunnel, IXPJobsEnv env = {});

}  // namespace qv::diag
