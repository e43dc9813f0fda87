// The service's end of the agent's "/proxy-tcp": a websocket client on a new
// stream towards the agent (as the service opens it), and a one-shot
// exchange for the lab's command line.
#pragma once

#include <memory>
#include <string>

#include "core/context.hpp"
#include "net/websocket.hpp"
#include "standin/tunnel_service.hpp"

namespace qv::standin {

// The origin and user agent the stand-in's proxy requests carry.
inline constexpr const char* kProxyTCPOrigin = "http://blah/";
inline constexpr const char* kProxyTCPUserAgent = "quorvane-standin";

// Opens "/proxy-tcp?target=TARGET" on a new stream and runs the websocket
// handshake (bounded by ctx). Messages to the agent are binary frames; the
// first message from it is its verdict ("OK\n" or "FAIL:...\n").
Result<std::shared_ptr<net::WsConn>> openProxyTCP(TunnelService& t, const std::string& target, const ContextPtr& ctx,
                                                  const std::string& userAgent = kProxyTCPUserAgent);

// Opens a proxy to `target`, sends `text` (when the agent said "OK\n" and
// text is not empty), and returns everything that comes back until the
// agent closes or nothing more arrives for `quiet` (within `limit`).
Result<std::string> proxyTCPExchange(TunnelService& t, const std::string& target, const std::string& text,
                                     Duration quiet = std::chrono::seconds(2), Duration limit = std::chrono::seconds(30));

}  // namespace qv::standin
