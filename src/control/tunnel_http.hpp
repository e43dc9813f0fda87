// The tunnel HTTP client: HTTP/1.1 requests from the agent to the service,
// each connection a new stream of the tunnel session.
//
// Requests go to URLs that begin with kTunnelBaseURL ("http://blah/"); the
// host name is never resolved, it only ends up in the Host header. A
// connection whose answer was read to the end is kept for the next request
// (up to 2 idle ones, with no idle limit), so consecutive requests travel on
// one stream. Each user makes its own client with its own time limit.
#pragma once

#include <memory>

#include "core/clock.hpp"
#include "mux/tunnel_session.hpp"
#include "net/http_client.hpp"

namespace qv {

inline constexpr const char* kTunnelBaseURL = "http://blah/";

// Overall time limit per request, by user.
inline constexpr Duration kWatchdogHTTPTimeout = std::chrono::seconds(10);
inline constexpr Duration kRelayTokenHTTPTimeout = std::chrono::seconds(600);
inline constexpr Duration kIXPUploadHTTPTimeout = std::chrono::seconds(600);

// Idle kept-alive streams kept by one client.
inline constexpr size_t kTunnelHTTPMaxIdle = 2;

// A client over `tunnel` with its own transport. The time limit runs on
// `clock`.
std::shared_ptr<net::HTTPClient> newTunnelHTTPClient(const TunnelSession& tunnel, Duration timeout,
                                                     std::shared_ptr<Clock> clock = realClock());

}  // namespace qv
