// The operator's health view: an opt-in local endpoint (-metrics.listen)
// that shows how the agent is doing to whoever sits at the box, beside the
// journal. It is off unless the flag is given, listens only on loopback or
// a Unix socket, and shows nothing secret (no token, no identity, no
// password): the tunnel's state and its layers' figures, the relayed BGP
// sessions, and the process's memory.
//
//   GET /metrics   Prometheus text format (version 0.0.4)
//   GET /health    the same as a few readable lines (what -status prints)
//
// The service's own "/status" over the tunnel is separate and unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bgp/relay_stats.hpp"
#include "core/error.hpp"
#include "tunnel/health.hpp"

namespace qv {
namespace net {
class HTTPServer;
}

namespace metrics {

// The port the documentation and -status use when none is given.
inline constexpr const char* kDefaultMetricsListen = "127.0.0.1:9464";

// "the health endpoint listens only on loopback or a Unix socket"
extern const ErrorKind errMetricsNotLocal;

// Where the endpoint listens: "unix:/path" or an absolute path for a Unix
// socket, otherwise "host:port" with a loopback host (127.0.0.0/8, ::1,
// "localhost").
struct ListenAddress {
  bool unix = false;
  std::string path;      // Unix socket
  std::string hostport;  // TCP, host already numeric
};
Result<ListenAddress> parseListen(const std::string& text);

// Everything the view shows, taken at one moment.
struct HealthSnapshot {
  int64_t nowUnix = 0;
  int64_t processStartUnix = 0;
  std::string version, buildTime;
  // false in the background wait run (no identity yet).
  bool configured = false;
  std::optional<tunnel::TunnelHealth> tunnel;
  std::vector<bgp::RelayView> relays;
  bgp::RelayTotals relayTotals;
  uint64_t residentBytes = 0;
  uint64_t threads = 0;
};

// Reads the real sources now.
HealthSnapshot takeSnapshot(bool configured);

std::string renderPrometheus(const HealthSnapshot& s);
std::string renderReadable(const HealthSnapshot& s);

// The endpoint: an HTTP server on its own task. Stopped by its destructor.
class Endpoint {
 public:
  static Result<std::unique_ptr<Endpoint>> start(const std::string& listen, std::function<HealthSnapshot()> source);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // "127.0.0.1:9464" or the socket's path.
  const std::string& where() const { return where_; }

 private:
  Endpoint() = default;
  std::string where_;
  std::string unlinkPath_;
  std::unique_ptr<net::HTTPServer> server_;
  std::thread task_;
};

// One GET of `path` from the endpoint at `listen`: the body of a 200 answer.
Result<std::string> fetch(const std::string& listen, const std::string& path, Duration timeout);

// The -status run: prints the readable view of the agent at `listen` to
// `out` and returns 0, or says why it cannot to `err` and returns 1.
int printStatus(const std::string& listen, FILE* out, FILE* err);

}  // namespace metrics
}  // namespace qv
