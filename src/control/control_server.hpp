// The control server: HTTP/1.1 over the multiplexer streams that the service
// opens towards the agent.
//
// Routing (buildHTTPRouter): a path without a trailing "/" matches only
// itself; "/" answers every path no other entry names.
//
//   "/"                           version text                 always
//   "/status"                     memory use as one JSON object always
//   "/shutdown"                   graceful shutdown, exit 0     always
//   "/mtr", "/dns", "/proxy-tcp"  diagnostics                  always
//   "/update-bgp-relay-sessions"  session-table push            feature "BGPRelay"
//   "/update-ix-ip-list"          IX peer list push             feature "BGPRelay"
//
// The handlers of the diagnostics and the two pushes live with their own
// subsystems, which put them into the control handler registry when they are
// wired up; until a path has a handler there it is answered with status 501
// "not built yet".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control/started_session.hpp"
#include "core/clock.hpp"
#include "core/task.hpp"
#include "mux/tunnel_session.hpp"
#include "net/http_server.hpp"

namespace qv {

// The registry paths.
inline constexpr const char* kPathMtr = "/mtr";
inline constexpr const char* kPathDNS = "/dns";
inline constexpr const char* kPathProxyTCP = "/proxy-tcp";
inline constexpr const char* kPathUpdateBGPRelaySessions = "/update-bgp-relay-sessions";
inline constexpr const char* kPathUpdateIXIPList = "/update-ix-ip-list";

// Puts the handler for one of the registry paths (s2cMtrRequestHandler,
// s2cDNSRequestHandler, handleProxyViaAgentRequest, updateKnownBGPSessions,
// updateKnownIXPPeers); an empty handler removes it. Routers built
// afterwards use it. Other paths are refused (false).
bool registerControlHandler(const std::string& path, net::HTTPHandler handler);

struct ControlEnv {
  // The pause between the shutdown and the end of the process.
  std::shared_ptr<Clock> clock = realClock();
  // Ends the process; empty: exitProcess.
  std::function<void(int status)> exit;
  // Starts the server's tasks; empty: startDetachedTask.
  TaskStarter startTask;
};

// Control server time limits.
inline constexpr Duration kControlReadTimeout = std::chrono::seconds(120);
inline constexpr Duration kControlReadHeaderTimeout = std::chrono::seconds(60);
inline constexpr Duration kControlWriteTimeout = std::chrono::seconds(120);
inline constexpr Duration kControlIdleTimeout = std::chrono::seconds(1);

// The service may open thousands of streams at once: they cost a few KB each
// while they wait for a request, and requests run on a small pool of tasks.
// Tasks that answer requests (one more watches the quiet streams).
inline constexpr size_t kControlWorkers = 15;
// Requests in progress at most (long-lived ones included); one more is
// answered 503 and its stream closed.
inline constexpr size_t kControlMaxRequests = 256;

// The settings of internalHTTPServer; deadlines run on `connClock`, the
// clock of the tunnel session's streams.
net::HTTPServerOptions internalHTTPServerOptions(std::shared_ptr<Clock> connClock, TaskStarter startTask = {});

// The control server of this process, set up by handleAgentAuthed (null
// before). The shutdown handler reaches it through here.
std::shared_ptr<net::HTTPServer> internalHTTPServer();

// The routing table for a session (its Features pick the optional entries)
// as one handler.
net::HTTPHandler buildHTTPRouter(const StartedSession& session, const ControlEnv& env = {});

// Serves the control server on the streams that the service opens on
// `tunnel`, from a small pool of tasks, until the tunnel session fails or a
// shutdown closes it; logs "ending IHS: %v" with the reason and returns.
void handleAgentAuthed(const TunnelSession& tunnel, const StartedSession& session, const ControlEnv& env = {});

}  // namespace qv
