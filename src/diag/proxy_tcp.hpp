// "/proxy-tcp": a websocket endpoint of the control server through which the
// service opens a TCP connection from this host and carries its bytes both
// ways.
//
// The upgrade must carry an "Origin" header holding a URL (else 403). The
// agent then speaks first, in text frames: "FAIL:DISABLED\n" when proxying
// is switched off, "FAIL:<error>\n" when the TCP connection to the query
// parameter "target" cannot be opened, or "OK\n" followed by the proxied
// bytes: every chunk read from TCP becomes one message, and the payload of
// every message from the service is written to TCP. Either side ending ends
// both; the websocket is closed (status 1000) last.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/conn.hpp"
#include "core/context.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace qv::diag {

struct ProxyTCPOptions {
  // -disallow.tcp.proxy: every request gets "FAIL:DISABLED\n", nothing is
  // dialled.
  bool disallow = false;
  // -verbose.tcp.proxy: a start and an end line per proxied connection,
  // tied together by a random ID.
  bool verbose = false;
  // Opens the TCP connection, bounded by ctx only (no time limit of its
  // own: the system's connect limit applies). Empty: dialTCP.
  std::function<Result<ConnPtr>(const std::string& target, const ContextPtr& ctx)> dial;
  // How long the end waits for the last chunk from TCP to reach the
  // websocket before closing it anyway (a service that stopped reading
  // must not hold the handler).
  Duration drainLimit = std::chrono::seconds(1);
  std::shared_ptr<Clock> clock = realClock();
};

// The control server's handler: refuses what is not a websocket upgrade
// (400) or has no URL as its Origin (403), otherwise answers the upgrade;
// the proxying runs in the hijack function, on a task of the server's.
net::Response handleProxyViaAgentRequest(net::Request& req, const ProxyTCPOptions& opts);

// The proxying on an upgraded websocket (server role, text frames), until
// either side ends or ctx (the request's) is done. Returns after both copy
// tasks have ended and the websocket is closed.
void proxyViaAgent(const std::shared_ptr<net::WsConn>& ws, const std::string& target, const std::string& userAgent,
                   const ContextPtr& ctx, const ProxyTCPOptions& opts);

}  // namespace qv::diag
